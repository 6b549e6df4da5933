#include "io/h5sam.hpp"

#include <H5Cpp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/monitor.hpp"
#include "core/json_syntax.hpp"
#include "core/sam_scan.hpp"
#include "io/atomic_file.hpp"
#include "io/file_error.hpp"
#include "io/file_paths.hpp"
#include "io/h5_chunks.hpp"
#include "io/h5_context.hpp"
#include "io/h5_util.hpp"

namespace korvane {

struct h5sam_source::handles {
  H5::H5File file;
  H5::DataSet data;
};

namespace {

constexpr std::size_t max_chunk_bytes = 1048576;

// ------------------------------------------------------------ header attributes

// What an attribute holds on read: never a boolean.
using attribute_value = std::variant<std::int64_t, double, std::string>;

std::string attribute_label(const std::string& name) { return "header attribute '" + name + "'"; }

// Points of an attribute's dataspace, from its extents (checked against
// memory) rather than trusted.
std::size_t attribute_points(const H5::Attribute& attribute, const std::string& name, std::size_t elem_size) {
  const H5::DataSpace space = attribute.getSpace();
  if (space.getSimpleExtentType() == H5S_NULL) return 0;
  const int rank = space.getSimpleExtentNdims();
  if (rank < 0 || rank > H5S_MAX_RANK) throw h5_file_error(attribute_label(name) + " has a damaged dataspace");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0) space.getSimpleExtentDims(dims.data());
  return h5::checked_elements(attribute_label(name), dims, elem_size);
}

// True when `bytes` is well-formed UTF-8 as Python decodes it: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0; };
  const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else return false;
    if (length > 1 && (byte(i + 1) < low || byte(i + 1) > high || i + 1 >= bytes.size())) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (i + k >= bytes.size() || !continuation(i + k)) return false;
    i += length;
  }
  return true;
}

// Other tools write texts in Latin-1 too. A text that is not UTF-8 is taken
// as Latin-1 (each byte one character) and kept as UTF-8, so that every later
// use of it (a dict, a pickle, a repr) works. UTF-8 stays as it is.
std::string as_utf8(std::string bytes) {
  if (is_utf8(bytes)) return bytes;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (u >> 6));
      text += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return text;
}

std::string read_string_attribute(const H5::Attribute& attribute) {
  const H5::StrType type = attribute.getStrType();
  if (type.isVariableStr()) {
    H5::StrType memory_type(H5::PredType::C_S1, H5T_VARIABLE);
    memory_type.setCset(type.getCset());
    char* pointer = nullptr;
    attribute.read(memory_type, &pointer);
    std::string text = pointer ? std::string(pointer) : std::string();
    if (pointer) H5free_memory(pointer);
    return as_utf8(std::move(text));
  }
  h5::checked_elements(attribute_label(attribute.getName()), {1}, type.getSize());
  std::string text(type.getSize(), '\0');
  if (!text.empty()) attribute.read(type, text.data());
  text.erase(text.find_last_not_of('\0') + 1);
  return as_utf8(std::move(text));
}

// One value; the caller has checked that the attribute holds exactly one.
attribute_value read_attribute(const H5::Attribute& attribute) {
  switch (attribute.getTypeClass()) {
    case H5T_FLOAT: {
      double value = 0.0;
      attribute.read(H5::PredType::NATIVE_DOUBLE, &value);
      return value;
    }
    case H5T_STRING:
      return read_string_attribute(attribute);
    default: {
      std::int64_t value = 0;
      try {
        attribute.read(H5::PredType::NATIVE_INT64, &value);
        return value;
      } catch (const H5::Exception&) {
        forget_hdf5_failure();
        std::uint8_t byte = 0;
        attribute.read(H5::PredType::NATIVE_UINT8, &byte);
        return static_cast<std::int64_t>(byte);
      }
    }
  }
}

// The value, or an error naming the attribute when its type converts to
// none of the value kinds (a compound, a reference, an opaque blob).
attribute_value read_value_of(const H5::Attribute& attribute, const std::string& name) {
  try {
    return read_attribute(attribute);
  } catch (const H5::Exception& e) {
    throw h5_file_error(attribute_label(name) + " cannot be read: " + describe_hdf5_failure(e.getDetailMsg()));
  }
}

// ---- attributes that hold several values (other tools store lists so)

void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_json_number(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
  else {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, v);
    std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
    out += text;
    // Python's json keeps floats recognisable as floats.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
  }
}

void append_json_number(std::string& out, std::int64_t v) { out += std::to_string(v); }
void append_json_number(std::string& out, const std::string& v) { append_json_text(out, v); }

// Nested JSON lists of the attribute's shape, row-major.
template <class T>
std::string json_lists(const std::vector<T>& values, const std::vector<hsize_t>& dims) {
  std::string out;
  std::size_t next = 0;
  const auto nest = [&](const auto& self, std::size_t axis) -> void {
    out += '[';
    for (hsize_t i = 0; i < dims[axis]; ++i) {
      if (i > 0) out += ',';
      if (axis + 1 < dims.size()) self(self, axis + 1);
      else append_json_number(out, values[next++]);
    }
    out += ']';
  };
  nest(nest, 0);
  return out;
}

std::vector<std::string> read_string_values(const H5::Attribute& attribute, std::size_t count) {
  const H5::StrType type = attribute.getStrType();
  std::vector<std::string> texts;
  if (count == 0) return texts;  // the library refuses a read into no buffer
  texts.reserve(count);
  if (type.isVariableStr()) {
    H5::StrType memory_type(H5::PredType::C_S1, H5T_VARIABLE);
    memory_type.setCset(type.getCset());
    std::vector<char*> pointers(count, nullptr);
    attribute.read(memory_type, pointers.data());
    for (char* p : pointers) {
      texts.push_back(as_utf8(p ? p : ""));
      if (p) H5free_memory(p);
    }
    return texts;
  }
  const std::size_t size = type.getSize();
  std::vector<char> buffer(count * size);
  attribute.read(type, buffer.data());
  for (std::size_t i = 0; i < count; ++i) {
    std::string text(buffer.data() + i * size, size);
    text.erase(text.find_last_not_of('\0') + 1);
    texts.push_back(as_utf8(std::move(text)));
  }
  return texts;
}

// Numbers or texts as the JSON text of (nested) lists, the form the header
// keeps lists in; nullopt for an attribute of another kind.
std::optional<std::string> read_list_attribute(const H5::Attribute& attribute, const std::string& name) {
  const H5T_class_t type_class = attribute.getTypeClass();
  const std::size_t elem_size = type_class == H5T_STRING ? std::max<std::size_t>(attribute.getStrType().getSize(), sizeof(char*))
                                                         : sizeof(double);
  const std::size_t count = attribute_points(attribute, name, elem_size);
  const H5::DataSpace space = attribute.getSpace();
  std::vector<hsize_t> dims(static_cast<std::size_t>(space.getSimpleExtentNdims()));
  if (dims.empty() || count == 0) return std::nullopt;
  space.getSimpleExtentDims(dims.data());
  switch (type_class) {
    case H5T_INTEGER: {
      std::vector<std::int64_t> values(count);
      attribute.read(H5::PredType::NATIVE_INT64, values.data());
      return json_lists(values, dims);
    }
    case H5T_FLOAT: {
      std::vector<double> values(count);
      attribute.read(H5::PredType::NATIVE_DOUBLE, values.data());
      return json_lists(values, dims);
    }
    case H5T_STRING:
      return json_lists(read_string_values(attribute, count), dims);
    default:
      return std::nullopt;
  }
}

// The list, or an error naming the attribute when the library cannot read it.
std::optional<std::string> read_list_of(const H5::Attribute& attribute, const std::string& name) {
  try {
    return read_list_attribute(attribute, name);
  } catch (const H5::Exception& e) {
    throw h5_file_error(attribute_label(name) + " cannot be read: " + describe_hdf5_failure(e.getDetailMsg()));
  }
}

// Truncation toward zero that never overflows: out-of-range values saturate
// and NaN gives 0.
std::int64_t truncate_to_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::int64_t as_integer(const attribute_value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return truncate_to_int64(*d);
  return 0;
}

double as_double(const attribute_value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0.0;
}

bool as_flag(const attribute_value& v) { return !std::holds_alternative<std::string>(v) && as_integer(v) != 0; }

// Which extra texts are JSON. Files written since JSON texts are a kind of
// their own list their keys (header_json_keys); in older files and other
// tools' files a text is JSON when it parses as JSON.
class json_keys {
 public:
  json_keys() = default;
  explicit json_keys(std::vector<std::string> keys) : marked_(true), keys_(keys.begin(), keys.end()) {}

  extra_value kind_of(const std::string& key, std::string text) const {
    if (!marked_) return unmarked_extra_text(std::move(text));
    // A listed text that does not parse (edited by hand) stays a text: reading it back must not fail.
    if (keys_.count(key) && is_json_document(text)) return json_text{std::move(text)};
    return text;
  }

 private:
  bool marked_ = false;
  std::set<std::string> keys_;
};

// A field's value converted to the field's type; an extra entry kept as read.
void store_attribute(sam_header& h, const std::string& name, attribute_value v, const json_keys& json) {
  const header_field* field = find_header_field(name);
  if (!field) {
    if (auto* text = std::get_if<std::string>(&v))
      h.extra.insert_or_assign(name, json.kind_of(name, std::move(*text)));
    else std::visit([&](auto& value) { h.extra.insert_or_assign(name, extra_value(std::move(value))); }, v);
    return;
  }
  switch (field->stored) {
    case attribute_type::int64:
      h.*std::get<std::int64_t sam_header::*>(field->member) = as_integer(v);
      break;
    case attribute_type::float64:
      h.*std::get<double sam_header::*>(field->member) = as_double(v);
      break;
    case attribute_type::uint8_flag:
      h.*std::get<bool sam_header::*>(field->member) = as_flag(v);
      break;
    case attribute_type::utf8_text:
      if (const auto* text = std::get_if<std::string>(&v))
        h.*std::get<std::string sam_header::*>(field->member) = *text;
      break;
  }
}

bool is_ignored_attribute(const std::string& name) {
  return name == "version" || name == "bytes_p_sample" || name == "headerlen";
}

// The most attributes a header group may hold: the header fields, the names
// read past, and the extra entries.
constexpr std::size_t max_header_attributes = max_h5sam_extra_entries + header_fields.size() + 3;

std::string too_many_attributes(std::size_t count) {
  return "header holds " + std::to_string(count) + " attributes, more than the " +
         std::to_string(max_header_attributes) + " a .h5sam header may have";
}

herr_t collect_attribute_name(hid_t, const char* name, const H5A_info_t*, void* names) noexcept {
  auto& list = *static_cast<std::vector<std::string>*>(names);
  try {
    list.emplace_back(name);
  } catch (...) {
    return -1;
  }
  return list.size() > max_header_attributes ? 1 : 0;  // stops: one more than allowed is enough to refuse
}

// The names of the group's attributes, listed in one pass. (Opening them by
// index builds and sorts the whole list again for every index: quadratic.)
std::vector<std::string> attribute_names(const H5::Group& group) {
  std::vector<std::string> names;
  hsize_t next = 0;
  if (H5Aiterate2(group.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, &next, collect_attribute_name, &names) < 0)
    throw H5::AttributeIException("H5Aiterate2", "cannot list the header attributes");
  if (names.size() > max_header_attributes) throw h5_file_error(too_many_attributes(names.size()));
  return names;
}

constexpr const char* json_keys_attribute = "header_json_keys";

json_keys read_json_keys(const H5::H5File& file) {
  // attrExists throws when the library cannot tell: a damaged file, never an unmarked one.
  if (!file.attrExists(json_keys_attribute)) return {};
  const std::string label = std::string("root attribute '") + json_keys_attribute + "'";
  const H5::Attribute attribute = file.openAttribute(json_keys_attribute);
  if (attribute.getTypeClass() != H5T_STRING || attribute.getSpace().getSimpleExtentNdims() != 1)
    throw h5_file_error(label + " must be a list of texts");
  const std::size_t elem_size = std::max<std::size_t>(attribute.getStrType().getSize(), sizeof(char*));
  const std::size_t count = attribute_points(attribute, json_keys_attribute, elem_size);
  if (count > max_h5sam_extra_entries)
    throw h5_file_error(label + " lists " + std::to_string(count) + " keys, more than the " +
                        std::to_string(max_h5sam_extra_entries) + " extra entries a .h5sam header may have");
  return json_keys(read_string_values(attribute, count));
}

sam_header read_header(const H5::H5File& file) {
  const json_keys json = read_json_keys(file);
  const H5::Group group = file.openGroup("header");
  sam_header header;
  const std::size_t declared = static_cast<std::size_t>(std::max(group.getNumAttrs(), 0));
  if (declared > max_header_attributes) throw h5_file_error(too_many_attributes(declared));
  std::size_t read = 0;
  for (const std::string& name : attribute_names(group)) {
    if (++read % 256 == 0) check_stop();
    if (is_ignored_attribute(name)) continue;
    const H5::Attribute attribute = group.openAttribute(name);
    // Exactly one value reads as a value; known fields hold nothing else,
    // while an extra entry of several values is kept as a list.
    const bool single = attribute.getTypeClass() != H5T_ARRAY && attribute_points(attribute, name, 1) == 1;
    if (single) {
      store_attribute(header, name, read_value_of(attribute, name), json);
    } else if (is_header_field(name)) {
      const std::string held = attribute.getTypeClass() == H5T_ARRAY
                                   ? std::string("an array")
                                   : std::to_string(attribute_points(attribute, name, 1)) + " values";
      throw h5_file_error(attribute_label(name) + " must hold one value, not " + held);
    } else if (std::optional<std::string> list = read_list_of(attribute, name)) {
      header.extra.insert_or_assign(name, json_text{std::move(*list)});
    }
  }
  return header;
}

void write_scalar(H5::Group& group, const std::string& name, const H5::PredType& type, const void* value) {
  H5::Attribute attribute = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
  attribute.write(type, value);
}

void write_int(H5::Group& group, const std::string& name, std::int64_t v) {
  write_scalar(group, name, H5::PredType::NATIVE_INT64, &v);
}
void write_double(H5::Group& group, const std::string& name, double v) {
  write_scalar(group, name, H5::PredType::NATIVE_DOUBLE, &v);
}
void write_flag(H5::Group& group, const std::string& name, bool v) {
  const std::uint8_t byte = v ? 1 : 0;
  write_scalar(group, name, H5::PredType::NATIVE_UINT8, &byte);
}
void write_text(H5::Group& group, const std::string& name, const std::string& v) {
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  type.setCset(H5T_CSET_UTF8);
  H5::Attribute attribute = group.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
  const char* text = v.c_str();
  attribute.write(type, &text);
}

// Texts reach the file as C strings, which end at the first NUL: such a text
// is refused rather than stored cut short.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

void require_no_nul(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument(what + " contains a NUL character, which a .h5sam file cannot store");
}

// What write_header could not store faithfully, refused before the file is touched.
void require_storable(const sam_header& h) {
  if (h.extra.size() > max_h5sam_extra_entries)
    throw std::invalid_argument("header has " + std::to_string(h.extra.size()) + " extra entries, more than the " +
                                std::to_string(max_h5sam_extra_entries) + " a .h5sam file may hold");
  for (const header_field& field : header_fields)
    if (field.stored == attribute_type::utf8_text)
      require_no_nul(h.*std::get<std::string sam_header::*>(field.member),
                     "header field '" + std::string(field.name) + "'");
  for (const auto& [key, value] : h.extra) {
    require_no_nul(key, "header extra key '" + shown(key) + "'");
    if (const auto* text = std::get_if<std::string>(&value))
      require_no_nul(*text, "header extra entry '" + shown(key) + "'");
    if (const auto* json = std::get_if<json_text>(&value))
      require_no_nul(json->text, "header extra entry '" + shown(key) + "'");
  }
}

void write_attribute(H5::Group& group, const std::string& name, std::int64_t v) { write_int(group, name, v); }
void write_attribute(H5::Group& group, const std::string& name, double v) { write_double(group, name, v); }
void write_attribute(H5::Group& group, const std::string& name, bool v) { write_flag(group, name, v); }
void write_attribute(H5::Group& group, const std::string& name, const std::string& v) { write_text(group, name, v); }
void write_attribute(H5::Group& group, const std::string& name, const json_text& v) {
  write_text(group, name, v.text);
}

// The keys of the JSON texts, as a list of texts on the file's root: the
// header group keeps one attribute per entry, so older readers and h5py
// read every entry as before, while this list tells JSON from a text that
// looks like JSON. Written even when empty: its presence says that every
// text not listed is a text.
void write_json_keys(H5::H5File& file, const sam_header& h) {
  std::vector<const char*> keys;
  for (const auto& [key, value] : h.extra)
    if (std::holds_alternative<json_text>(value)) keys.push_back(key.c_str());
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  type.setCset(H5T_CSET_UTF8);
  const hsize_t count = keys.size();
  H5::Attribute attribute = file.createAttribute(json_keys_attribute, type, H5::DataSpace(1, &count));
  if (!keys.empty()) attribute.write(type, keys.data());
}

// The fields in their listed order (the file keeps the attributes' creation
// order), then the extra entries by key.
void write_header(H5::Group& group, const sam_header& h) {
  for (const std::size_t i : header_fields_listed) {
    const header_field& field = header_fields[i];
    std::visit([&](auto member) { write_attribute(group, std::string(field.name), h.*member); }, field.member);
  }
  for (const auto& [key, value] : h.extra)
    std::visit([&, &key = key](const auto& v) { write_attribute(group, key, v); }, value);
}

// ------------------------------------------------------------ labels and starts

sam_labels read_labels(const H5::H5File& file, std::size_t signal_rows) {
  if (!h5::has_link(file, "labels")) return sam_labels::create_unlabeled(signal_rows);
  std::vector<std::int8_t> values =
      h5::read_all_points<std::int8_t>(file.openDataSet("labels"), H5::PredType::NATIVE_INT8);
  std::vector<std::string> names;
  if (h5::has_link(file, "label_names")) names = h5::read_strings(file.openDataSet("label_names"));
  if (values.empty()) return sam_labels::create_unlabeled(signal_rows);
  return sam_labels(values, std::move(names));
}

start_list read_starts(const H5::H5File& file) {
  if (!h5::has_link(file, "starts")) return std::nullopt;
  return h5::read_all_points<std::int32_t>(file.openDataSet("starts"), H5::PredType::NATIVE_INT32);
}

// ------------------------------------------------------------ signal matrix

std::pair<std::size_t, std::size_t> matrix_shape(const H5::DataSet& data) {
  const std::vector<hsize_t> dims = h5::dimensions(data);
  if (dims.size() != 2) throw std::runtime_error("'data' dataset must be 2-D");
  h5::require_numeric("dataset 'data'", data.getDataType());
  h5::checked_elements("dataset 'data'", dims, 1);
  h5::require_intact_storage(data);  // before a lazy source or a layout trusts the extent
  return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

array2d<std::int8_t> read_matrix(const H5::DataSet& data, std::size_t rows, std::size_t cols) {
  array2d<std::int8_t> matrix = array2d<std::int8_t>::uninitialized(rows, cols);
  h5::read_rows(data, matrix.data(), rows, cols, H5::PredType::NATIVE_INT8);
  return matrix;
}

void write_file(const std::string& target, const array2d<std::int8_t>& data, const sam_header& header,
                const sam_labels& labels, const start_list& starts) {
  h5::write_new_file(target, [&](H5::H5File& file) {
    {
      H5::Group group = file.createGroup("header");
      write_header(group, header);
    }
    write_json_keys(file, header);
    const std::size_t chunk_rows = h5sam_chunk_rows(data.rows(), data.cols());
    const H5::DataSet matrix =
        h5::create_matrix(file, "data", data.rows(), data.cols(), chunk_rows, H5::PredType::NATIVE_INT8);
    h5::write_deflated_rows(matrix, data.data(), data.rows(), data.cols(), 1, chunk_rows, h5::deflate_level);
    h5::write_vector(file, "labels", labels.data(), labels.size(), H5::PredType::NATIVE_INT8);
    h5::write_fixed_strings(file, "label_names", labels.label_names(), 1);
    if (starts) h5::write_vector(file, "starts", starts->data(), starts->size(), H5::PredType::NATIVE_INT32);
  });
}

}  // namespace

std::size_t h5sam_chunk_rows(std::size_t rows, std::size_t scanlen) {
  if (rows == 0 || scanlen == 0 || scanlen > max_chunk_bytes) return 1;
  return std::min(rows, max_chunk_bytes / scanlen);
}

h5sam_source::h5sam_source(std::unique_ptr<handles> open, std::unique_ptr<file_handle> rows_handle)
    : open_(std::move(open)), rows_handle_(std::move(rows_handle)), opener_(static_cast<int>(::getpid())) {
  const auto [rows, cols] = matrix_shape(open_->data);
  rows_ = rows;
  cols_ = cols;
  // A handle must show the very matrix the source describes.
  if (rows_handle_ && (rows_handle_->rows() != rows_ || rows_handle_->cols() != cols_)) rows_handle_.reset();
}

// The handles close under the library lock, without waiting for it.
h5sam_source::~h5sam_source() {
  rows_handle_.reset();
  close_under_h5_lock([open = std::shared_ptr<handles>(std::move(open_))]() mutable { open.reset(); });
}

namespace {

// A failure of a deferred read as the file's own error, naming what was read.
[[noreturn]] void deferred_read_failed(const std::string& file, const std::string& what) {
  try {
    throw;
  } catch (const H5::Exception& e) {
    const std::string detail = e.getDetailMsg();
    throw file_error(file_failure::format, 0, file,
                     what + ": " + describe_hdf5_failure(detail.empty() ? e.getFuncName() : detail));
  } catch (const h5_file_error& e) {  // a stored value that int8 cannot hold
    throw file_error(e.failure(), e.error_number(), file, what + ": " + e.what());
  }
}

}  // namespace

array2d<std::int8_t> h5sam_source::read_all() const {
  const h5_library_lock lock;
  const hdf5_errors_recorded recorded;
  forget_hdf5_failure();
  try {
    return read_matrix(open_->data, rows_, cols_);
  } catch (const H5::Exception&) {
    deferred_read_failed(open_->file.getFileName(), "deferred load of 'data'");
  } catch (const h5_file_error&) {
    deferred_read_failed(open_->file.getFileName(), "deferred load of 'data'");
  }
}

void h5sam_source::read_rows(std::span<const std::uint64_t> rows, std::int8_t* out) const {
  for (const std::uint64_t row : rows)
    if (row >= rows_) throw std::out_of_range("scan index out of range");
  if (rows.empty() || cols_ == 0) return;
  // A child of fork leaves the parent's handle, whose locks another thread
  // of the parent may have held at the fork, and asks the library directly.
  if (rows_handle_ && static_cast<int>(::getpid()) == opener_) {
    rows_handle_->read_rows(rows, 0, cols_, out);
    return;
  }
  read_rows_by_library(rows, out);
}

void h5sam_source::read_rows_by_library(std::span<const std::uint64_t> rows, std::int8_t* out) const {
  const h5_library_lock lock;
  const hdf5_errors_recorded recorded;
  forget_hdf5_failure();
  try {
    // Runs of consecutive rows, each one read.
    for (std::size_t i = 0; i < rows.size();) {
      std::size_t run = 1;
      while (i + run < rows.size() && rows[i + run] == rows[i] + run) ++run;
      h5::read_exact_rows(open_->data, out + i * cols_, H5::PredType::NATIVE_INT8, static_cast<std::size_t>(rows[i]),
                          run);
      i += run;
    }
  } catch (const H5::Exception&) {
    deferred_read_failed(open_->file.getFileName(), "deferred read of 'data'");
  } catch (const h5_file_error&) {
    deferred_read_failed(open_->file.getFileName(), "deferred read of 'data'");
  }
}

std::size_t h5sam_source::blocks_read() const noexcept { return rows_handle_ ? rows_handle_->blocks_read() : 0; }

h5sam_contents read_h5sam(const std::string& path) {
  return with_file_for_reading(path_role::h5sam_file, "read_h5sam", path, [&](const H5::H5File& file) {
    h5sam_contents contents;
    contents.header = read_header(file);
    const H5::DataSet data = file.openDataSet("data");
    const auto [rows, cols] = matrix_shape(data);
    contents.data = read_matrix(data, rows, cols);
    contents.labels = read_labels(file, rows);
    contents.starts = read_starts(file);
    return contents;
  });
}

namespace {

// A handle on the file `file` has open, for reading a few rows; null when
// one cannot be had (the file's layout, or another file at the path by now),
// and rows are then read through `file` itself.
std::unique_ptr<file_handle> rows_handle_on(const std::string& path, const H5::H5File& file) {
  try {
    auto handle = std::make_unique<file_handle>(path, matrix_kind::scan_samples, deferred_cache_bytes);
    unsigned long number = 0;
    if (H5Fget_fileno(file.getId(), &number) < 0 || number != handle->file_number()) return nullptr;
    return handle;
  } catch (const std::exception&) {
    forget_hdf5_failure();
    return nullptr;
  }
}

// Header, labels and starts, with the file and `data` left open.
h5sam_lazy_contents open_h5sam(const std::string& path, const char* function, bool for_rows) {
  require_extension(path_role::h5sam_file, path);
  return with_h5_context(file_role::reading, function, path, [&] {
    h5::start_library();
    auto open = std::make_unique<h5sam_source::handles>();
    open->file = h5::open_for_reading(path);
    h5sam_lazy_contents contents;
    contents.header = read_header(open->file);
    open->data = open->file.openDataSet("data");
    const H5::H5File& file = open->file;
    std::unique_ptr<file_handle> rows_handle = for_rows ? rows_handle_on(path, file) : nullptr;
    auto source = std::make_unique<h5sam_source>(std::move(open), std::move(rows_handle));
    contents.labels = read_labels(file, source->rows());
    contents.starts = read_starts(file);
    contents.source = std::move(source);
    return contents;
  });
}

}  // namespace

h5sam_lazy_contents read_h5sam_lazy(const std::string& path) { return open_h5sam(path, "read_h5sam_lazy", true); }

h5sam_lazy_contents read_h5sam_metadata(const std::string& path) { return open_h5sam(path, "read_h5sam", false); }

h5sam_layout read_h5sam_layout(const std::string& path) {
  return with_file_for_reading(path_role::h5sam_file, "read_h5sam", path, [&](const H5::H5File& file) {
    h5sam_layout layout;
    layout.header = read_header(file);
    const H5::DataSet data = file.openDataSet("data");
    std::tie(layout.rows, layout.cols) = matrix_shape(data);
    layout.chunk_rows = h5::stored_chunk_rows(data, h5sam_chunk_rows(layout.rows, layout.cols));
    layout.labels = read_labels(file, layout.rows);
    layout.starts = read_starts(file);
    return layout;
  });
}

array2d<std::int8_t> read_h5sam_rows(const std::string& path, std::uint64_t start, std::uint64_t count) {
  return with_file_for_reading(path_role::h5sam_file, "read_h5sam_rows", path, [&](const H5::H5File& file) {
    const H5::DataSet data = file.openDataSet("data");
    const auto [rows, cols] = matrix_shape(data);
    if (start > rows || count > rows - start) throw std::invalid_argument("read_h5sam_rows: range out of bounds");
    array2d<std::int8_t> block = array2d<std::int8_t>::uninitialized(count, cols);
    // Only the chunks that hold the rows are read, and inflated in parallel.
    h5::read_row_range(data, start, count, rows, cols, block.data(), H5::PredType::NATIVE_INT8);
    return block;
  });
}

void write_h5sam(const std::string& path, const array2d<std::int8_t>& data, const sam_header& header,
                 const sam_labels& labels, const start_list& starts) {
  require_extension(path_role::h5sam_file, path);
  // A file whose parts disagree could not be read back as a scan.
  require_consistent(header, data.rows(), data.cols(), labels.size(), starts, scan_parts::all);
  require_storable(header);
  const std::string context = "write_h5sam(" + path + ")";
  if (const std::string* key = extra_key_naming_a_field(header))
    throw file_error(file_failure::write, 0, path,
                     context + ": the extra key '" + *key +
                         "' is the name of a header field and cannot be stored beside it; rename the key.");
  replace_file_atomically(path, context, [&](const std::string& target) {
    with_h5_context(file_role::writing, "write_h5sam", path, [&] {
      h5::start_library();
      write_file(target, data, header, labels, starts);
    });
  });
}

}  // namespace korvane
