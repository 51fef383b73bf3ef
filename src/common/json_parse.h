// Reading JSON text that comes from outside the process: server replies, action records, pipe
// frames from the parent, files. Every such text goes through here so that no value deeper than
// kMaxJsonDepth ever reaches the code that walks values recursively (printing, masking, dump,
// copies between the two map flavours), where a deep enough value would overflow the stack.
//
//   StatusOr<json> doc = parse_json_limited<json>(reply.body);
//   if (!doc.ok()) spdlog::error("bad reply: {}", doc.message());
//
//   // As parse(body, nullptr, false) and parse(frame), with the limit:
//   auto answer = parse_json_or_discarded<ordered_json>(body);
//   auto record = parse_json_or_throw<ordered_json>(frame);
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace tavo {

// Lists and maps nested deeper than this are refused. Nothing the agent reads legitimately comes
// close; the limit only has to keep recursion over parsed values shallow.
inline constexpr int kMaxJsonDepth = 64;

// Recursive walkers over values (log printing, secret masking) stop here. Values built in code
// may wrap a parsed value a few levels deeper, so this leaves room above kMaxJsonDepth.
inline constexpr int kMaxJsonWalkDepth = 2 * kMaxJsonDepth;

// The value of `text`, or an error naming why it was refused: a syntax error (nlohmann's
// message) or nesting deeper than kMaxJsonDepth, which is refused before the value is built.
template <class Json = nlohmann::json>
StatusOr<Json> parse_json_limited(std::string_view text);
template <class Json = nlohmann::json>
StatusOr<Json> parse_json_limited(std::istream& in);

// The parsed value, or a value whose is_discarded() is true when parse_json_limited refuses it.
template <class Json = nlohmann::json>
Json parse_json_or_discarded(std::string_view text);

// The parsed value; throws std::runtime_error with the refusal's message otherwise.
template <class Json = nlohmann::json>
Json parse_json_or_throw(std::string_view text);
template <class Json = nlohmann::json>
Json parse_json_or_throw(std::istream& in);

}  // namespace tavo
