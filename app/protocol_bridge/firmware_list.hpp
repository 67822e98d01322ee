// The online firmware list as the page sees it: the catalogue entries of a release channel
// that name a version and a link, each turned into a list entry of the firmware view.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiro::app {

// Keeps, in order, every object entry with a non-empty "rev" and "link" ("stable": only
// those whose "prod" is the JSON value true) as {"version", "link", "notes", "prod", "date",
// "size", "update_required"}. Throws qiro::InvalidValueError for a "size" that holds no
// integer.
nlohmann::ordered_json usable_firmware_entries(const std::vector<nlohmann::json>& entries,
                                               const std::string& channel);

}  // namespace qiro::app
