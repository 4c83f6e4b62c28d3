#pragma once
// The line shown for one reply.
#include <QByteArray>

// Hex form: two upper-case hex digits and a comma per byte ("3F,0D,").
// Text form: the reply with every byte below 0x30 replaced by "."; bytes of
// 0x30 and above, including 0x80 to 0xFF, are kept.
QByteArray FormatReply(const QByteArray& reply, bool hexForm);
