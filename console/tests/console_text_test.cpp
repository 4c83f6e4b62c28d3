// The console's byte handling: the two reply forms, and the mapping between
// typed or shown text and the bytes that travel on a link.
#include <QTest>

#include "ByteText.h"
#include "FormatReply.h"

namespace {

// Taking unsigned values lets a row list 0x80 and above without a narrowing error, and a 0x00
// among them does not end the array as it would a C string.
QByteArray Bytes(std::initializer_list<unsigned char> values)
{
  QByteArray bytes;
  for (const unsigned char v : values)
    bytes.append(static_cast<char>(v));
  return bytes;
}

QByteArray EveryByte()
{
  QByteArray bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int v = 0; v < 256; ++v)
    bytes.append(static_cast<char>(v));
  return bytes;
}

} // namespace

class TConsoleTextTest : public QObject {
  Q_OBJECT
private slots:
  // Qt Test pairs a slot with its _data slot by name and runs it once per row; the QFETCH names
  // must match the column names.
  void replyForms_data();
  void replyForms();
  void commandBytes_data();
  void commandBytes();
  void shownTextKeepsEveryByte();
};

void TConsoleTextTest::replyForms_data()
{
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<QByteArray>("hexForm");
  QTest::addColumn<QByteArray>("textForm");

  // Each byte gives two hex digits and a comma, the last one too: 0x3F, 0x0D become "3F,0D,". In
  // the text form the carriage return becomes a dot.
  QTest::newRow("question mark and carriage return")
      << Bytes({0x3F, 0x0D}) << QByteArray("3F,0D,") << QByteArray("?.");
  QTest::newRow("empty reply") << QByteArray() << QByteArray() << QByteArray();
  QTest::newRow("space") << QByteArray(" ") << QByteArray("20,") << QByteArray(".");
  // The text form changes at 0x30: "/" (0x2F) becomes a dot, "0" (0x30) stays.
  QTest::newRow("just below and at the digit zero")
      << QByteArray("/0") << QByteArray("2F,30,") << QByteArray(".0");
  QTest::newRow("control bytes and line ends")
      << Bytes({0x00, 0x0A, 0x0D, 0x1F}) << QByteArray("00,0A,0D,1F,") << QByteArray("....");
  QTest::newRow("bytes from 0x80 up are kept")
      << Bytes({0x80, 0xC3, 0xFF}) << QByteArray("80,C3,FF,") << Bytes({0x80, 0xC3, 0xFF});
  QTest::newRow("identity reply") << QByteArray("\rQM001003\r")
                                  << QByteArray("0D,51,4D,30,30,31,30,30,33,0D,") << QByteArray(".QM001003.");
  QTest::newRow("lower-case letters stay, hex digits upper case")
      << QByteArray("\r3f\r") << QByteArray("0D,33,66,0D,") << QByteArray(".3f.");
}

void TConsoleTextTest::replyForms()
{
  QFETCH(QByteArray, reply);
  QFETCH(QByteArray, hexForm);
  QFETCH(QByteArray, textForm);
  QCOMPARE(FormatReply(reply, true), hexForm);
  QCOMPARE(FormatReply(reply, false), textForm);
}

void TConsoleTextTest::commandBytes_data()
{
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QByteArray>("sent");

  QTest::newRow("ascii command") << QStringLiteral("[11]@[f0]sr") << QByteArray("[11]@[f0]sr");
  // UTF-8 would send two bytes here, C3 A9.
  QTest::newRow("latin-1 letter is its own byte") << QStringLiteral("\u00e9") << Bytes({0xE9});
  QTest::newRow("highest latin-1 character") << QStringLiteral("\u00ff") << Bytes({0xFF});
  QTest::newRow("beyond latin-1 goes as utf-8, never as '?'")
      << QStringLiteral("a\u20acb") << Bytes({'a', 0xE2, 0x82, 0xAC, 'b'});
  // U+1F527 is held as two QChars, D83D and DD27, which must be encoded together.
  QTest::newRow("surrogate pair is one utf-8 sequence")
      << QString::fromUtf8("\xF0\x9F\x94\xA7") << Bytes({0xF0, 0x9F, 0x94, 0xA7});
  // EF BF BD is U+FFFD, the Unicode replacement character.
  QTest::newRow("lone surrogate does not become '?'")
      << QString(QChar(0xD800)) + QLatin1Char('x') << Bytes({0xEF, 0xBF, 0xBD, 'x'});
}

void TConsoleTextTest::commandBytes()
{
  QFETCH(QString, typed);
  QFETCH(QByteArray, sent);
  QCOMPARE(CommandBytes(typed), sent);
}

void TConsoleTextTest::shownTextKeepsEveryByte()
{
  const QByteArray all = EveryByte();
  const QString shown = ShownText(all);
  QCOMPARE(shown.size(), all.size()); // one character per byte
  // The way back yields single bytes only if no shown character lies above U+00FF.
  QCOMPARE(CommandBytes(shown), all);
}

// No application object is created, so the functions tested here must work without one.
QTEST_APPLESS_MAIN(TConsoleTextTest)
#include "console_text_test.moc"
