#include "ByteText.h"

QByteArray CommandBytes(const QString& text)
{
  QByteArray bytes;
  bytes.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.unicode() <= 0xFF) {
      bytes.append(static_cast<char>(c.unicode()));
    } else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      bytes.append(text.mid(i, 2).toUtf8());
      ++i;
    } else if (c.isSurrogate()) {
      // A lone half of a pair: Qt would encode it as "?", a command of its own.
      bytes.append(QString(QChar::ReplacementCharacter).toUtf8());
    } else {
      bytes.append(QString(c).toUtf8());
    }
  }
  return bytes;
}

QString ShownText(const QByteArray& bytes)
{
  return QString::fromLatin1(bytes);
}
