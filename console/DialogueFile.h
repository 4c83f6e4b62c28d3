#pragma once
// The Dialogue window's files: records saved as the dialogue log's JSON Lines
// (which `korlink log` reads) or as CSV, and a saved log read back.
#include <QString>
#include <cstddef>
#include <deque>
#include <vector>

#include "log/LogRecord.h"

enum class TDialogueFormat { JsonLines, Csv };

// CSV for a name ending in ".csv", JSON Lines for any other.
TDialogueFormat DialogueFormatFor(const QString& path);

// Writes `records` to `path`, replacing it; std::runtime_error naming the
// file and the reason when it cannot be written whole.
void SaveDialogue(const QString& path, const std::deque<korlink::TLogRecord>& records,
                  TDialogueFormat format);

struct TOpenedDialogue {
  std::vector<korlink::TLogRecord> Records; // the newest `limit` of the file's records
  std::size_t BadLines = 0;                 // lines that are no record, passed over
  QString FirstProblem;                     // the first of them, with its line number
};

// Reads a dialogue log; std::runtime_error when the file cannot be read.
TOpenedDialogue OpenDialogue(const QString& path, std::size_t limit);
