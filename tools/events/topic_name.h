// Names from the configuration as MQTT topic levels. A device's or a
// point's name may hold what a topic level cannot: "/" (a level separator),
// "+" and "#" (wildcards), blanks, control characters or bytes that are not
// UTF-8. Such bytes, and "%" itself, become "%XX" (two upper-case hex
// digits), so every name gives one valid level and the level gives the name
// back byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The topic level for name; never empty: an empty name gives "%", which no
// other name gives (a "%" of a name is always "%25").
std::string topic_level(std::string_view name);

// The name a level made by topic_level stands for; none when level is not
// such a level (a bad or lower-case escape, a byte that would have been
// escaped).
std::optional<std::string> name_of_level(std::string_view level);
