// Filter text to tree: JSON parsing, operator dispatch, dictionary lookups and the exact
// error messages the caller raises as ValueError.
#include "ivf_rabitq/filter/filter_parser.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace korvane::filter {

namespace {

using metadata::FieldColumns;
using metadata::JsonType;
using metadata::JsonValue;
using metadata::kMissingCode;

const char* type_name(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "a boolean";
    case JsonType::kInt:
    case JsonType::kUint:
    case JsonType::kDouble:
      return "a number";
    case JsonType::kString:
      return "a string";
    case JsonType::kArray:
      return "an array";
    case JsonType::kObject:
      return "an object";
  }
  return "null";
}

bool is_compound(const JsonValue& v) { return v.is_array() || v.is_object(); }

Error compound_operand_error(std::string_view op, std::string_view field, const JsonValue& v) {
  return Error::invalid_input(str_cat(op, " on field ", field,
                                      " requires a scalar or null operand, got ", type_name(v),
                                      " (compound equality is not supported)"));
}

// $exists: null is false, a boolean is itself, a number is true unless it equals 0 (either
// zero), and a string, array or object is true even when empty.
bool is_truthy(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kNull:
      return false;
    case JsonType::kBool:
      return v.as_bool();
    case JsonType::kInt:
    case JsonType::kUint:
    case JsonType::kDouble:
      return v.to_double() != 0.0;
    default:
      return true;
  }
}

FilterNode constant(bool matches) {
  FilterNode node;
  node.kind = matches ? NodeKind::kMatchAll : NodeKind::kMatchNone;
  return node;
}

FilterNode negate(FilterNode child) {
  FilterNode node;
  node.kind = NodeKind::kNot;
  node.children.push_back(std::move(child));
  return node;
}

// One node stands for itself; several (or none) are joined by `kind`.
FilterNode join(NodeKind kind, std::vector<FilterNode> nodes) {
  if (nodes.size() == 1) return std::move(nodes.front());
  FilterNode node;
  node.kind = kind;
  node.children = std::move(nodes);
  return node;
}

// As join(kOr), except that no node at all matches nothing.
FilterNode any_of(std::vector<FilterNode> nodes) {
  if (nodes.empty()) return constant(false);
  return join(NodeKind::kOr, std::move(nodes));
}

FilterNode exists_in(ColumnKind kind, int32_t ordinal, bool wanted) {
  FilterNode node;
  node.kind = NodeKind::kExists;
  node.column_kind = kind;
  node.ordinal = static_cast<uint32_t>(ordinal);
  node.wanted = wanted;
  return node;
}

FilterNode num_compare(int32_t ordinal, NumOp op, double operand) {
  FilterNode node;
  node.kind = NodeKind::kNumCompare;
  node.ordinal = static_cast<uint32_t>(ordinal);
  node.op = op;
  node.operand = operand;
  return node;
}

bool range_op(std::string_view name, NumOp& op) {
  if (name == "$gt") {
    op = NumOp::kGt;
  } else if (name == "$gte") {
    op = NumOp::kGte;
  } else if (name == "$lt") {
    op = NumOp::kLt;
  } else if (name == "$lte") {
    op = NumOp::kLte;
  } else {
    return false;
  }
  return true;
}

class Compiler {
 public:
  explicit Compiler(const CompileContext& ctx) : ctx_(ctx) {}

  // A top-level object: its entries in ascending key order, each a logical operator or a
  // field condition. `flipped` is true under an odd number of $not/$nor.
  Result<FilterNode> top_level(const JsonValue& value, bool flipped) {
    if (!value.is_object()) {
      return Error::invalid_input(str_cat("filter must be an object, got ", type_name(value)));
    }
    std::vector<FilterNode> nodes;
    nodes.reserve(value.as_object().size());
    for (const JsonValue::Member& entry : value.as_object()) {
      const std::string& key = entry.first;
      if (key == "$and" || key == "$or" || key == "$nor") {
        const bool is_nor = key == "$nor";
        if (!entry.second.is_array()) {
          return Error::invalid_input(str_cat(key, " requires an array"));
        }
        const JsonValue::Array& items = entry.second.as_array();
        if (items.empty()) return Error::invalid_input(str_cat(key, " requires a non-empty array"));
        std::vector<FilterNode> children;
        children.reserve(items.size());
        for (const JsonValue& item : items) {
          KORVANE_ASSIGN_OR_RETURN(FilterNode child, top_level(item, flipped != is_nor));
          children.push_back(std::move(child));
        }
        FilterNode node;
        node.kind = key == "$and" ? NodeKind::kAnd : NodeKind::kOr;
        node.children = std::move(children);
        nodes.push_back(is_nor ? negate(std::move(node)) : std::move(node));
      } else if (key == "$not") {
        KORVANE_ASSIGN_OR_RETURN(FilterNode child, top_level(entry.second, !flipped));
        nodes.push_back(negate(std::move(child)));
      } else if (!key.empty() && key[0] == '$') {
        return Error::invalid_input(str_cat("unknown top-level operator ", key));
      } else {
        KORVANE_ASSIGN_OR_RETURN(FilterNode node, field_condition(key, entry.second, flipped));
        nodes.push_back(std::move(node));
      }
    }
    return join(NodeKind::kAnd, std::move(nodes));
  }

 private:
  Result<FilterNode> field_condition(const std::string& field, const JsonValue& value,
                                     bool flipped) {
    const FieldColumns cols = metadata::find_columns(ctx_.columns, field);
    if (cols.numeric_ordinal >= 0 || cols.string_ordinal >= 0) {
      return with_columns(field, cols, value);
    }
    if (ctx_.skip_fields != nullptr && ctx_.skip_fields->contains(field)) {
      // The field's values were kept out of the columns on purpose, so no test on it can be
      // answered. Whatever the negations around it, the condition lets no row through.
      return constant(flipped);
    }
    return absent_field(field, value);
  }

  // A condition value on a field that has a numeric or a string column (or both).
  Result<FilterNode> with_columns(const std::string& field, const FieldColumns& cols,
                                  const JsonValue& value) {
    if (value.is_null()) return exists(cols, false);
    if (value.is_array()) {
      return Error::invalid_input(str_cat("array equality on field ", field, " is not supported"));
    }
    if (!value.is_object()) return equality(field, cols, value, "equality");
    const JsonValue::Object& ops = value.as_object();
    if (ops.empty()) {
      return Error::invalid_input(str_cat("empty operator object on field ", field));
    }
    std::vector<FilterNode> nodes;
    nodes.reserve(ops.size());
    for (const JsonValue::Member& op : ops) {
      const std::string& name = op.first;
      const JsonValue& operand = op.second;
      NumOp range;
      if (name == "$eq") {
        KORVANE_ASSIGN_OR_RETURN(FilterNode node, equality(field, cols, operand, "equality"));
        nodes.push_back(std::move(node));
      } else if (name == "$ne") {
        if (is_compound(operand)) return compound_operand_error("$ne", field, operand);
        if (operand.is_null()) {
          nodes.push_back(exists(cols, true));
        } else {
          KORVANE_ASSIGN_OR_RETURN(FilterNode node, equality(field, cols, operand, "equality"));
          nodes.push_back(negate(std::move(node)));
        }
      } else if (range_op(name, range)) {
        // A range over a non-number, or over a field that never held a number, is a type
        // mismatch: it matches nothing rather than failing.
        if (operand.is_number() && cols.numeric_ordinal >= 0) {
          nodes.push_back(num_compare(cols.numeric_ordinal, range, operand.to_double()));
        } else {
          nodes.push_back(constant(false));
        }
      } else if (name == "$in" || name == "$nin") {
        const bool is_nin = name == "$nin";
        KORVANE_ASSIGN_OR_RETURN(FilterNode node, membership(field, cols, operand, is_nin));
        nodes.push_back(is_nin ? negate(std::move(node)) : std::move(node));
      } else if (name == "$exists") {
        nodes.push_back(exists(cols, is_truthy(operand)));
      } else if (name == "$not") {
        // The negation context only matters for skipped fields, which have no column.
        KORVANE_ASSIGN_OR_RETURN(FilterNode node, with_columns(field, cols, operand));
        nodes.push_back(negate(std::move(node)));
      } else {
        return Error::invalid_input(str_cat("unknown operator ", name, " on field ", field));
      }
    }
    return join(NodeKind::kAnd, std::move(nodes));
  }

  // The code of `x`'s dictionary key in the field's string column, if interned. A damaged
  // dictionary could map a key to the missing code; that key is treated as absent so that
  // it never matches rows without a value.
  bool find_code(const FieldColumns& cols, const JsonValue& x, uint32_t& code) {
    if (cols.string_index < 0) return false;
    const ColumnDef& column = ctx_.columns[static_cast<size_t>(cols.string_index)];
    if (column.dict.empty()) return false;
    key_.clear();
    metadata::append_dictionary_key(x, ctx_.typed_keys, key_);
    auto it = column.dict.find(key_);
    if (it == column.dict.end() || it->second == kMissingCode) return false;
    code = it->second;
    return true;
  }

  // Equality with a scalar or null. A number is tested against the numeric column and also
  // looked up in the string column, which holds numbers interned as keys before the field
  // had a numeric column. `op` names the operator in the error message.
  Result<FilterNode> equality(const std::string& field, const FieldColumns& cols,
                              const JsonValue& x, std::string_view op) {
    if (is_compound(x)) return compound_operand_error(op, field, x);
    if (x.is_null()) return exists(cols, false);
    std::vector<FilterNode> nodes;
    if (x.is_number() && cols.numeric_ordinal >= 0) {
      nodes.push_back(num_compare(cols.numeric_ordinal, NumOp::kEq, x.to_double()));
    }
    uint32_t code;
    if (find_code(cols, x, code)) {
      FilterNode node;
      node.kind = NodeKind::kStrEq;
      node.ordinal = static_cast<uint32_t>(cols.string_ordinal);
      node.code = code;
      nodes.push_back(std::move(node));
    }
    return any_of(std::move(nodes));
  }

  // $in (and the inner part of $nin) on a field with columns.
  Result<FilterNode> membership(const std::string& field, const FieldColumns& cols,
                                const JsonValue& operand, bool is_nin) {
    const std::string_view op = is_nin ? "$nin" : "$in";
    if (!operand.is_array()) {
      return Error::invalid_input(str_cat(op, " requires an array on field ", field));
    }
    const JsonValue::Array& items = operand.as_array();
    bool has_null = false;
    for (const JsonValue& item : items) {
      if (is_compound(item)) return compound_operand_error(op, field, item);
      has_null |= item.is_null();
    }
    std::vector<FilterNode> nodes;
    if (cols.numeric_ordinal >= 0) {
      FilterNode node;
      node.kind = NodeKind::kNumIn;
      node.ordinal = static_cast<uint32_t>(cols.numeric_ordinal);
      for (const JsonValue& item : items) {
        if (!item.is_number()) continue;
        const double v = item.to_double();
        node.numbers.push_back(v == 0.0 ? 0.0 : v);  // -0.0 and 0.0 are one member
      }
      if (!node.numbers.empty()) {
        std::sort(node.numbers.begin(), node.numbers.end());
        node.numbers.erase(std::unique(node.numbers.begin(), node.numbers.end()),
                           node.numbers.end());
        nodes.push_back(std::move(node));
      }
    }
    if (cols.string_ordinal >= 0) {
      FilterNode node;
      node.kind = NodeKind::kStrIn;
      node.ordinal = static_cast<uint32_t>(cols.string_ordinal);
      for (const JsonValue& item : items) {
        uint32_t code;
        if (!item.is_null() && find_code(cols, item, code)) node.codes.push_back(code);
      }
      if (!node.codes.empty()) {
        std::sort(node.codes.begin(), node.codes.end());
        node.codes.erase(std::unique(node.codes.begin(), node.codes.end()), node.codes.end());
        nodes.push_back(std::move(node));
      }
    }
    if (has_null) nodes.push_back(exists(cols, false));
    return any_of(std::move(nodes));
  }

  // Presence of a value in any of the field's columns. A null value is stored in neither
  // column, so "null" and "missing" are the same condition.
  static FilterNode exists(const FieldColumns& cols, bool wanted) {
    std::vector<FilterNode> nodes;
    if (cols.numeric_ordinal >= 0) {
      nodes.push_back(exists_in(ColumnKind::kNumeric, cols.numeric_ordinal, wanted));
    }
    if (cols.string_ordinal >= 0) {
      nodes.push_back(exists_in(ColumnKind::kString, cols.string_ordinal, wanted));
    }
    return join(wanted ? NodeKind::kOr : NodeKind::kAnd, std::move(nodes));
  }

  // A field that no column holds is absent from every row, so each test on it is a
  // constant. Operands are still checked, so a malformed filter fails whatever the data.
  Result<FilterNode> absent_field(const std::string& field, const JsonValue& value) {
    if (value.is_null()) return constant(true);
    if (value.is_array()) {
      return Error::invalid_input(str_cat("array equality on field ", field, " is not supported"));
    }
    if (!value.is_object()) return constant(false);
    const JsonValue::Object& ops = value.as_object();
    if (ops.empty()) {
      return Error::invalid_input(str_cat("empty operator object on field ", field));
    }
    std::vector<FilterNode> nodes;
    nodes.reserve(ops.size());
    for (const JsonValue::Member& op : ops) {
      const std::string& name = op.first;
      const JsonValue& operand = op.second;
      NumOp range;
      if (name == "$eq" || name == "$ne") {
        if (is_compound(operand)) return compound_operand_error(name, field, operand);
        // Absent equals null and differs from every scalar.
        nodes.push_back(constant(operand.is_null() == (name == "$eq")));
      } else if (range_op(name, range)) {
        nodes.push_back(constant(false));
      } else if (name == "$in" || name == "$nin") {
        if (!operand.is_array()) {
          return Error::invalid_input(str_cat("$in/$nin requires an array on field ", field));
        }
        bool has_null = false;
        for (const JsonValue& item : operand.as_array()) {
          if (is_compound(item)) return compound_operand_error("$in/$nin", field, item);
          has_null |= item.is_null();
        }
        nodes.push_back(constant(has_null == (name == "$in")));
      } else if (name == "$exists") {
        nodes.push_back(constant(!is_truthy(operand)));
      } else if (name == "$not") {
        KORVANE_ASSIGN_OR_RETURN(FilterNode node, absent_field(field, operand));
        nodes.push_back(negate(std::move(node)));
      } else {
        return Error::invalid_input(str_cat("unknown operator ", name, " on field ", field));
      }
    }
    return join(NodeKind::kAnd, std::move(nodes));
  }

  const CompileContext& ctx_;
  std::string key_;  // scratch for dictionary keys
};

void append_double(double v, std::string& out) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
  (void)ec;
  out.append(buffer, end);
}

const char* op_name(NumOp op) {
  switch (op) {
    case NumOp::kEq:
      return "eq";
    case NumOp::kNe:
      return "ne";
    case NumOp::kGt:
      return "gt";
    case NumOp::kGte:
      return "gte";
    case NumOp::kLt:
      return "lt";
    case NumOp::kLte:
      return "lte";
  }
  return "?";
}

void describe_into(const FilterNode& node, std::string& out) {
  auto children = [&](const char* name) {
    out += name;
    out += '(';
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i != 0) out += ", ";
      describe_into(node.children[i], out);
    }
    out += ')';
  };
  switch (node.kind) {
    case NodeKind::kAnd:
      return children("And");
    case NodeKind::kOr:
      return children("Or");
    case NodeKind::kNot:
      return children("Not");
    case NodeKind::kMatchAll:
      out += "MatchAll";
      return;
    case NodeKind::kMatchNone:
      out += "MatchNone";
      return;
    case NodeKind::kNumCompare:
      out += str_cat("NumCompare(n", node.ordinal, ' ', op_name(node.op), ' ');
      append_double(node.operand, out);
      out += ')';
      return;
    case NodeKind::kNumIn:
      out += str_cat("NumIn(n", node.ordinal);
      for (double v : node.numbers) {
        out += ' ';
        append_double(v, out);
      }
      out += ')';
      return;
    case NodeKind::kStrEq:
    case NodeKind::kStrNe:
      out += str_cat(node.kind == NodeKind::kStrEq ? "StrEq(s" : "StrNe(s", node.ordinal, ' ',
                     node.code, ')');
      return;
    case NodeKind::kStrIn:
      out += str_cat("StrIn(s", node.ordinal);
      for (uint32_t c : node.codes) out += str_cat(' ', c);
      out += ')';
      return;
    case NodeKind::kExists:
      out += str_cat("Exists(", node.column_kind == ColumnKind::kNumeric ? 'n' : 's', node.ordinal,
                     ' ', node.wanted, ')');
      return;
  }
}

}  // namespace

Result<FilterNode> parse_filter(std::string_view text, const CompileContext& ctx) {
  Result<JsonValue> parsed = metadata::parse_json(text);
  if (!parsed.ok()) {
    return Error::invalid_input(str_cat("bad filter: ", parsed.error().message()));
  }
  Compiler compiler(ctx);
  return compiler.top_level(*parsed, false);
}

std::string describe_filter(const FilterNode& node) {
  std::string out;
  describe_into(node, out);
  return out;
}

}  // namespace korvane::filter
