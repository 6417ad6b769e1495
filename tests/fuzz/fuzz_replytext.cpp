// The reply body of a chat-completion request, as a server could send it.

#include "survey/replytext.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    (void)extractReplyText(body);
    return 0;
}
