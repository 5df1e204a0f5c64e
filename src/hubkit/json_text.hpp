#pragma once
// JSON text read into ordered JSON values in time linear in the text's length.
//
// The JSON library's own reader files every member of an object through the object's key look-up, and an ordered
// object is a list, so an object of n members costs n² key comparisons (a price series of 192 slots, 18 000). This
// reader appends the members and looks for a repeated key once per object, with a hash set where the object is
// large. The result equals the library's: members in the order of the text, and of a repeated key the last value
// at the place of the first.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace hubkit {

using Json = nlohmann::ordered_json;

// The value of `text`, or none when it is not exactly one JSON value (surrounding blanks allowed).
std::optional<Json> parse_json(std::string_view text);

// Empties every list and object of `value` from the innermost out. The JSON library destroys a list or object by
// first moving its elements into a new list of the same size (so that a deep value cannot overflow the stack): for a
// large answer that costs its size once more at the moment it goes. Emptied from the inside, nothing is left to move.
void dismantle(Json &value);
// `value` as a value shared by the ones that read it, dismantled when the last one lets go of it.
std::shared_ptr<const Json> share(Json value);

// Exactly the same value: the same kinds (an integer is not a real, 0.0 is not -0.0), the same members in the same
// order, the same elements, texts and numbers. Whatever is read from one reads the same from the other.
bool identical(const Json &a, const Json &b);

} // namespace hubkit
