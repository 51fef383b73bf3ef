/*
 * Parses JSON text or streams into nlohmann values with a limit on nesting depth. The parser sends
 * its events to DepthLimitedBuilder, which counts open lists and maps and passes the events on to
 * nlohmann's DOM builder until the limit is exceeded. parse_limited() turns the outcome into a
 * value or an error status. The public functions differ only in how they report failure: a status,
 * a discarded value or an exception.
 */
#include "common/json_parse.h"

#include <fmt/format.h>

#include <istream>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavo {

namespace {

// Builds the value with nlohmann's own DOM builder, but stops the parse at the first list or map
// that opens beyond the limit, so a deep text costs neither stack nor the memory of its value.
template <class Json>
class DepthLimitedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // The builder writes into `result` through a reference, so `result` must outlive it. With
  // exceptions off, a syntax error comes back as false from parse_error().
  explicit DepthLimitedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }
  bool key(string_t& value) { return dom_.key(value); }

  // enter() runs first, so a map beyond the limit is never added to the value; returning false
  // ends the parse.
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    // Closing gives the level back, so depth counts nesting and not the number of containers:
    // [[],[]] never goes above 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const typename Json::exception& ex) {
    // Kept here because the DOM builder only reports that it failed, and the caller needs the
    // parser's message with its position.
    error_ = ex.what();
    return dom_.parse_error(position, last_token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  // The outermost list or map is level 1 and a bare number or text stays at 0. A refused level is
  // not taken back, which is fine since the parse ends there and each parse has its own builder.
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = fmt::format("JSON text nested deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

template <class Json, class Input>
StatusOr<Json> parse_limited(Input&& input) {
  Json result;
  DepthLimitedBuilder<Json> builder(result);
  bool ok = false;
  try {
    // Anything but whitespace after the first complete value is a syntax error too, so a stream is
    // read to its end and cannot hold several values in a row.
    ok = Json::sax_parse(std::forward<Input>(input), &builder);
  } catch (const std::exception& ex) {
    // Only allocation or a stream's own exceptions get here; the builder reports syntax errors.
    return Status::Error(ex.what());
  }
  // On failure `result` may be half built; it is dropped here and only the message leaves the
  // function.
  if (!ok) return Status::Error(builder.error().empty() ? "invalid JSON text" : builder.error());
  return result;
}

template <class Json>
Json or_throw(StatusOr<Json> parsed) {
  // Syntax errors, excess depth and stream exceptions all reach the caller as the same exception
  // type, told apart only by their text.
  if (!parsed.ok()) throw std::runtime_error(parsed.message());
  return std::move(parsed).value();
}

}  // namespace

template <class Json>
StatusOr<Json> parse_json_limited(std::string_view text) {
  return parse_limited<Json>(text);
}

template <class Json>
StatusOr<Json> parse_json_limited(std::istream& in) {
  return parse_limited<Json>(in);
}

template <class Json>
Json parse_json_or_discarded(std::string_view text) {
  auto parsed = parse_json_limited<Json>(text);
  // Callers test is_discarded(), which tells a failed parse from the valid text "null". The error
  // message is lost on this path.
  if (!parsed.ok()) return Json(Json::value_t::discarded);
  return std::move(parsed).value();
}

template <class Json>
Json parse_json_or_throw(std::string_view text) {
  return or_throw(parse_json_limited<Json>(text));
}

template <class Json>
Json parse_json_or_throw(std::istream& in) {
  return or_throw(parse_json_limited<Json>(in));
}

// The template bodies are visible only in this source file, so each Json type in use needs its
// instantiations here; another type would compile against the declarations but fail to link.
#define TAVO_INSTANTIATE_JSON_PARSE(Json)                                  \
  template StatusOr<Json> parse_json_limited<Json>(std::string_view text); \
  template StatusOr<Json> parse_json_limited<Json>(std::istream & in);     \
  template Json parse_json_or_discarded<Json>(std::string_view text);      \
  template Json parse_json_or_throw<Json>(std::string_view text);          \
  template Json parse_json_or_throw<Json>(std::istream & in);

TAVO_INSTANTIATE_JSON_PARSE(nlohmann::json)
TAVO_INSTANTIATE_JSON_PARSE(nlohmann::ordered_json)

#undef TAVO_INSTANTIATE_JSON_PARSE

}  // namespace tavo
