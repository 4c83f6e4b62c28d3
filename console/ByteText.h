#pragma once
// Instruments speak in bytes; the window shows text. Bytes are shown as
// Latin-1, so every byte value has exactly one character on screen.
#include <QByteArray>
#include <QString>

// The bytes of a typed command. Characters up to U+00FF become the byte of the
// same value; any other character is sent as its UTF-8 bytes, never replaced
// by a stand-in such as "?" that the instrument would take as a command.
QByteArray CommandBytes(const QString& text);

// The text shown for a byte string, one character per byte.
QString ShownText(const QByteArray& bytes);
