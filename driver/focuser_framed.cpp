// CFocuser's framed reads, which only the device layer turns on. In a file of
// their own so that nothing the COM DLL calls reaches this code, and its link
// drops it.
#include "driver/focuser.h"
#include "driver/protocol.h"

void CFocuser::UseFramedReads(bool on) {
  framedRead_ = on ? &CFocuser::ReadFramedPositionReply : nullptr;
}

void CFocuser::ReadFramedPositionReply(char* reply) {
  using protocol::ReplyEnd;
  const ReplyEnd end = replyEnd_;
  if (end == ReplyEnd::kNone || end == ReplyEnd::kUnknown) {
    port->Read(reply, protocol::kPositionReplyBytes);
  } else {
    port->ReadReply(reply, protocol::kPositionReplyBytes, [end](const char* bytes, uint32_t count) {
      return protocol::FramedReplyLength(bytes, count, end) != 0;
    });
    if (protocol::FramedReplyLength(reply, protocol::kPositionReplyBytes, end) != 0) return;
  }
  // A whole read shows how the focuser ends its replies; one that is no
  // position reply shows nothing.
  const ReplyEnd seen = protocol::FramingOf(reply, protocol::kPositionReplyBytes);
  if (seen != ReplyEnd::kUnknown) replyEnd_ = seen;
  // Digits with nothing after them, from a focuser that ends its replies:
  // the time-out may have cut the number itself ("P=40" of "P=4000"), and a
  // move from there would go thousands of steps astray. Not a reply, then;
  // the next attempt reads the way just learnt.
  if (end != ReplyEnd::kNone && end != ReplyEnd::kUnknown && seen == ReplyEnd::kNone) {
    reply[0] = '\0';
  }
}
