/*
 * Grows a CSV line in place; a quoted field has its inner quotes doubled, a"b giving "a""b".
 */
#include "CsvField.h"

void AddCsvField(std::string& line, const std::string& field)
{
  if (!line.empty() && line.back() != '\n')
    line += ',';
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    line += field;
    return;
  }
  line += '"';
  for (const char c : field) {
    if (c == '"')
      line += '"';
    line += c;
  }
  line += '"';
}
