#pragma once
// The INI reader of the browser module: Firefox's profiles.ini and the
// desktop's application entries. Sections in file order (a repeated section
// name gives a second section; nothing is merged), key=value lines, comments
// beginning with ";" or "#". Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace browser::ini {

struct Section {
    std::string name;
    bool top = false;  // the unnamed part before the first header
    std::vector<std::pair<std::string, std::string>> entries;

    // A key's value; a key given twice: the last one wins.
    std::optional<std::string> get(std::string_view key) const;
};

enum class Values {
    // Quotes around a value are removed and backslash escapes interpreted
    // (profiles.ini).
    Interpreted,
    // Values kept as written (desktop entries have escaping rules of their own).
    Raw,
};

// Fails on a header without "]", a line that is neither a header, a comment
// nor key=value, and an unterminated quoted value; the text names the line.
util::Result<std::vector<Section>> parse(std::string_view text, Values values);

}  // namespace browser::ini
