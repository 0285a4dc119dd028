"""Type stub for korvane: one persistent approximate-nearest-neighbour index segment."""

from collections.abc import Iterable, Sequence
from typing import Protocol, SupportsFloat, SupportsIndex, final

_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex
_Sparse = Sequence[tuple[_Int, _Float]]
_Vector = bytes | Sequence[_Float]
_Hits = list[tuple[str, _Float]]

class _TombstoneContainer(Protocol):
    def __contains__(self, id: object, /) -> bool: ...
    def __len__(self) -> int: ...

@final
class RabitqIndex:
    def __new__(
        cls,
        path: str,
        dim: _Int,
        n_bits: _Int = 2,
        skip_fields: Sequence[str] | None = None,
    ) -> RabitqIndex: ...
    def build(
        self,
        vectors: bytes,
        n: _Int,
        ids: Sequence[str],
        metadatas: Sequence[str | None],
        n_clusters: _Int,
        seed: _Int = 42,
        sparse: Sequence[_Sparse] | None = None,
        skip_index: Sequence[str] | None = None,
        pca: Sequence[Sequence[_Float]] | None = None,
        quant_scale: _Float = 0.0,
    ) -> None: ...
    def search(
        self,
        query: _Vector,
        k: _Int,
        nprobe: _Int = 32,
        rerank: _Int = 400,
        filter_json: str | None = None,
        ensure_target_k: bool = False,
    ) -> list[tuple[str, float]]: ...
    def calibrate_nprobe(
        self,
        n_samples: _Int,
        k: _Int,
        target_recall: _Float,
        grid: Sequence[_Int],
        rerank: _Int = 500,
        seed: _Int = 1234,
        background: bool = False,
    ) -> int: ...
    def add(
        self,
        id: str,
        vector: _Vector,
        metadata: str | None = None,
        sparse: _Sparse | None = None,
    ) -> None: ...
    def search_hybrid(
        self,
        query: _Vector,
        sparse_query: _Sparse,
        k: _Int,
        nprobe: _Int = 64,
        rerank: _Int = 500,
        filter_json: str | None = None,
        rrf_k: _Float = 60.0,
        ensure_target_k: bool = False,
    ) -> list[tuple[str, float]]: ...
    def sparse_search(
        self, sparse_query: _Sparse, k: _Int, filter_json: str | None = None
    ) -> list[tuple[str, float]]: ...
    def delete(self, id: str) -> bool: ...
    def flush(self) -> None: ...
    def compact(self) -> None: ...
    def rebuild(self, n_clusters: _Int | None = None) -> None: ...
    def count(self) -> int: ...
    def stats(self) -> tuple[int, int, int]: ...
    def fit_count(self) -> int: ...
    def get_meta(self, ids: Sequence[str], max_result_bytes: _Int | None = None) -> list[str]: ...
    def get_meta_bounded(
        self, ids: Sequence[str], max_result_bytes: _Int, fast_upper: bool = False
    ) -> tuple[list[str], int, int]: ...
    def has_ids(self, ids: Sequence[str]) -> list[bool]: ...
    def get_vectors(self, ids: Sequence[str]) -> list[list[float]]: ...
    def get_sparse(self, ids: Sequence[str]) -> list[list[tuple[int, float]]]: ...
    def quant_scale(self) -> float: ...
    def format_version(self) -> tuple[int, int]: ...
    def pca_basis(self) -> tuple[list[float], list[float]] | None: ...
    def ids_matching(self, filter_json: str | None = None) -> list[str]: ...
    def count_matching(self, filter_json: str | None = None) -> int: ...
    def aggregate_by_ids(
        self, field: str, ids: Sequence[str]
    ) -> tuple[dict[str, int], list[int]] | None: ...
    def exists_matching(self, filter_json: str | None = None) -> bool: ...
    def set_durability(self, interval: _Int) -> None: ...
    def set_wal_sync_ms(self, ms: _Int) -> None: ...
    def wal_sync_count(self) -> int: ...
    def sync(self) -> None: ...
    def close(self) -> None: ...
    def verify_integrity(self) -> tuple[bool, list[str]]: ...
    def ids_matching_limit(self, filter_json: str | None, limit: _Int) -> list[str]: ...
    @staticmethod
    def distances_to_many(
        jobs: Sequence[tuple[Sequence[RabitqIndex], Sequence[str], bytes]],
        parallel: bool = True,
    ) -> list[list[float]]: ...
    @staticmethod
    def krql_fuse(
        n_cols: _Int,
        clauses: Sequence[tuple[_Int, _Float, bool, _Hits]],
        divs: Sequence[_Float],
        ban: Iterable[str] | None,
        gates: tuple[_Int, _Int | None, _Int] | None,
        has_should: bool,
        fill: Sequence[
            tuple[
                Sequence[RabitqIndex],
                _TombstoneContainer | None,
                list[tuple[_Float, bytes]],
            ]
        ],
        prefer: Sequence[tuple[_Float, _Float, _Hits]],
        top: _Int | None,
        parallel: bool,
    ) -> tuple[list[str], list[int], list[float], bytes, bytes, bytes, bytes, bytes]: ...
    @staticmethod
    def meta_status_across(
        sources: Sequence[RabitqIndex],
        ids: Sequence[str],
        metas: Sequence[str],
        parallel: bool = True,
    ) -> bytes: ...
    @staticmethod
    def meta_status_columns(
        columns: Sequence[tuple[Sequence[RabitqIndex], Sequence[_Int] | None]],
        ids: Sequence[str],
        metas: str,
        parallel: bool = True,
    ) -> list[list[int]]: ...

def merge_segments(
    out: str,
    dirs: Sequence[str],
    tombstones: Sequence[str],
    n_clusters: _Int,
    scale: _Float,
    skip: Sequence[str],
    pca: Sequence[Sequence[_Float]] | None,
    n_bits: _Int,
    seed: _Int = 42,
) -> tuple[int, list[str]]: ...
def slot_space_ok(current: _Int, adding: _Int) -> bool: ...
def ivf_open_count() -> int: ...
def set_residency(prewarm: bool, mlock: bool) -> None: ...
def scan_json_chunk(data: bytes, state: _Int = 0) -> tuple[int, int, int, int]: ...
def scan_json_text(text: str) -> tuple[int, int, int]: ...
def scan_json_texts(texts: Iterable[str]) -> tuple[int, int, int]: ...
