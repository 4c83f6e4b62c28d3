/*
 * Writes coloured lines at the end of a text area. Both public appenders go through Append, which
 * works on a cursor of its own and so leaves the user's selection alone.
 */
#include "ReplyLines.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

QTextCharFormat FormatOf(TLineKind kind, const QPlainTextEdit* area)
{
  QTextCharFormat format;
  format.setForeground(LineColour(kind, area));
  return format;
}

// Appends the pieces as one new line, keeping the view at the end when it was there.
void Append(QPlainTextEdit* area, std::initializer_list<std::pair<QString, TLineKind>> pieces)
{
  QScrollBar* bar = area->verticalScrollBar();
  // Asked before inserting, because new text raises the maximum and the view would no longer
  // appear to be at the end.
  const bool atEnd = bar->value() == bar->maximum();
  QTextCursor cursor(area->document());
  cursor.movePosition(QTextCursor::End);
  // An empty document already has one block; another would leave a blank first line.
  if (!area->document()->isEmpty())
    cursor.insertBlock();
  for (const auto& [text, kind] : pieces)
    cursor.insertText(text, FormatOf(kind, area));
  if (atEnd)
    bar->setValue(bar->maximum());
}

} // namespace

QColor LineColour(TLineKind kind, const QPlainTextEdit* area)
{
  switch (kind) {
  case TLineKind::Fault: return {0xB0, 0x00, 0x20}; // dark red
  case TLineKind::Note: return {0x60, 0x60, 0x60};  // grey
  case TLineKind::Reply: break;
  }
  return area->palette().color(QPalette::Text);
}

void AppendLine(QPlainTextEdit* area, const QString& text, TLineKind kind)
{
  Append(area, {{text, kind}});
}

void AppendNotedLine(QPlainTextEdit* area, const QString& text, const QString& note)
{
  Append(area, {{text, TLineKind::Reply}, {note, TLineKind::Note}});
}
