#pragma once
// One field of a CSV line, quoted where its text needs it: the Dialogue and
// Plot windows write their tables the same way.
#include <string>

// Appends `field` to `line`, after a comma unless it is the line's first.
void AddCsvField(std::string& line, const std::string& field);
