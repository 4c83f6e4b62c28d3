#pragma once
// Lines of the reply area. Replies are plain; what the console says about
// the links (faults, a probe's findings, notes) has a colour of its own, so it
// is never mistaken for an instrument's bytes.
#include <QColor>
#include <QString>

class QPlainTextEdit;

enum class TLineKind { Reply, Fault, Note };

// The colour of a kind of line; the reply colour is the window's text colour.
QColor LineColour(TLineKind kind, const QPlainTextEdit* area);

// Appends one line; the view follows it when it was at the end.
void AppendLine(QPlainTextEdit* area, const QString& text, TLineKind kind = TLineKind::Reply);
// Appends a reply line with `note` after it in the note colour.
void AppendNotedLine(QPlainTextEdit* area, const QString& text, const QString& note);
