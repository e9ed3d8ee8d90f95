#pragma once

#include <cstdint>
#include <string_view>

namespace lockwell::update {

// One part of a version text as a number: an optional leading "+" and decimal digits only.
// Anything else (empty, another character, a value beyond 64 bits) counts as 0.
[[nodiscard]] std::uint64_t version_part(std::string_view part);

// Whether `offered` (a manifest's version) is newer than `current`. Leading "v"s of `offered`
// are dropped, both texts are split at ".", "-" and "+", and the parts are compared as numbers
// from the left, a missing part counting as 0. This is deliberately not semantic versioning:
// "0.2.0-1" is newer than "0.2.0", and "0.2.0-beta" equals it.
[[nodiscard]] bool is_newer(std::string_view offered, std::string_view current);

}  // namespace lockwell::update
