// The client's end of the WebSocket protocol over a byte channel.
#include "solvane/nymea/ws_framing.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/evp.h>

namespace solvane::ws {

namespace {

// Room for a whole small reply, so that one read takes it; longer payloads
// are read straight into the message.
constexpr std::size_t kReceiveBuffer = 16 * 1024;
// The send buffer shrinks back after a larger message.
constexpr std::size_t kKeptSendBuffer = 64 * 1024;
// Looked at before each further read, so a server that never ends its header cannot make the
// buffer grow without end.
constexpr std::size_t kMaxUpgradeResponse = 8 * 1024;
// The protocol's own limit: a control frame's length must fit the 7-bit field without an
// extension.
constexpr std::size_t kMaxControlPayload = 125;

// Close codes we send (RFC 6455 §7.4.1).
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidPayload = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

// The codes a peer may close with: the RFC's, those registered since
// (1012-1014), and the ranges for libraries and applications. 1004-1006
// and 1015 must never be sent.
bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// High byte first, as on the wire: 1000 is 0x03E8 and becomes the bytes 03 E8.
std::string close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// The kernel's generator: OpenSSL's would cost the daemon memory on plain
// connections, which need no OpenSSL otherwise.
bool random_bytes(unsigned char* data, std::size_t size) {
  // A short count is treated like an error, so callers never use a partly filled buffer.
  return ::getrandom(data, size, 0) == static_cast<ssize_t>(size);
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::array<unsigned char, 64> text{};  // room for 45 bytes and the terminator
  // The cap keeps the output inside `text`: 45 bytes give 60 characters and a terminator. The
  // callers here pass 16 bytes (24 characters) and a 20-byte SHA-1 (28 characters).
  const int length = EVP_EncodeBlock(text.data(), data, static_cast<int>(std::min<std::size_t>(size, 45)));
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(std::max(length, 0))};
}

// Copies `size` bytes, masked with the 4-byte key as it appears on the wire.
void mask_copy(char* to, const char* from, std::size_t size, const unsigned char key[4]) {
  std::uint32_t key32;
  std::memcpy(&key32, key, 4);
  // Both halves hold the same four bytes in memory order, so the result does not depend on the
  // machine's byte order.
  const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    // memcpy because neither pointer need be aligned for 8-byte access.
    std::memcpy(&chunk, from + i, 8);
    chunk ^= key64;
    std::memcpy(to + i, &chunk, 8);
  }
  // The rest, up to 7 bytes. `i` is a multiple of 8 when this starts, so the key is still in step:
  // of 13 bytes, the last five take key bytes 0, 1, 2, 3 and 0.
  for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ static_cast<char>(key[i & 3]));
}

std::string lower_case(std::string_view text) {
  std::string result(text);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// A peer's text fit for an error message: printable, bounded.
std::string printable(std::string_view text) {
  std::string result;
  for (const char c : text.substr(0, 100)) result += (c >= 0x20 && c < 0x7f) ? c : '?';
  return result;
}

// Bytes from 0x80 up pass, thanks to the cast; without it they would count as control characters
// where char is signed.
bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

ByteChannel::~ByteChannel() = default;

// Writes the shortest length form, which the protocol demands: up to 125 in the second byte
// itself, up to 65535 as 126 and two bytes, beyond that as 127 and eight. A length of 300 becomes
// 126, 01, 2C. With `masked`, the caller must append the 4-byte key next.
void append_frame_header(std::string& out, unsigned char first, std::uint64_t length, bool masked) {
  const auto mask_bit = static_cast<char>(masked ? 0x80 : 0);
  out += static_cast<char>(first);
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
}

// 16 fresh random bytes as 24 characters. Keep the key until the answer is checked, as
// websocket_accept() needs the same one.
std::string make_websocket_key() {
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) fail(Failure::Failed, Step::Upgrade, "no random bytes for the key");
  return base64(bytes, sizeof bytes);
}

// The value a server must return for `key`: the key joined with the fixed identifier of RFC 6455,
// hashed with SHA-1 and written in base64. It shows that the server understood the upgrade; it
// does not authenticate the server.
std::string websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    fail(Failure::Failed, Step::Upgrade, "no SHA-1 for the upgrade");
  }
  return base64(digest, length);
}

// Strict: overlong forms, surrogates, codes above 0x10FFFF and a character cut off at the end are
// refused. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p != end) {
    // Replies are nearly all ASCII: 32 bytes a step while they are.
    if (end - p >= 32) {
      std::uint64_t chunk[4];
      std::memcpy(chunk, p, 32);
      if (((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & kHighBits) == 0) {
        p += 32;
        continue;
      }
    }
    // Takes over when fewer than 32 bytes are left or the larger block held a non-ASCII byte; what
    // fails here too goes one character at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    std::uint32_t code = 0;
    // The smallest code that needs this many bytes. Anything below it is an overlong form: C0 80
    // decodes to 0, under 0x80, and is refused.
    std::uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // `end - p` counts the lead byte as well, so the sequence needs `more + 1` bytes; this keeps
    // the loop below from reading past the end.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += more + 1;
  }
  return true;
}

// ---------------------------------------------------------------- failures

void ClientFraming::broke(Failure failure, Step step, const std::string& detail) {
  // Set before throwing, so later reads and writes are refused and close() sends no more frames.
  broken_ = true;
  fail(failure, step, detail);
}

// Fails the connection (RFC 6455 §7.1.7): our close with `code`, then the
// channel goes without waiting for the peer's.
void ClientFraming::protocol_error(std::uint16_t code, const std::string& detail, Deadline deadline) {
  // Comes first because the close frame can go out only while broken_ is unset. broke() then
  // throws, so code after a call to protocol_error() is never reached.
  fail_connection(code, deadline);
  broke(Failure::Failed, Step::Read, detail);
}

void ClientFraming::fail_connection(std::uint16_t code, Deadline deadline) {
  // The order matters: send_close() does nothing once broken_ is set and needs the channel open.
  send_close(close_payload(code), deadline);
  channel_.close();
  broken_ = true;
}

// Returns normally, unlike protocol_error(): the caller found the bad text and reports it itself.
void ClientFraming::fail_not_utf8(Deadline deadline) { fail_connection(kCloseInvalidPayload, deadline); }

// The one close frame we send.
void ClientFraming::send_close(std::string_view payload, Deadline deadline) {
  if (close_sent_ || broken_) return;
  // Set before the write, so a close frame that failed is not tried again.
  close_sent_ = true;
  try {
    write(kClose, payload, deadline);
  } catch (const Error&) {
    // It was a courtesy.
  }
}

// Never returns: a valid close ends in Closed, a malformed one in a protocol error. An empty
// payload is valid and means that no code was given.
void ClientFraming::peer_closed(std::string_view payload, Deadline deadline) {
  if (payload.size() == 1) protocol_error(kCloseProtocolError, "a close frame of one byte", deadline);
  if (payload.size() >= 2) {
    // Through unsigned char, so that a byte such as E8 is not sign-extended: 03 E8 reads as 1000.
    const unsigned code = static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8 |
                          static_cast<unsigned char>(payload[1]);
    if (!valid_close_code(code)) {
      protocol_error(kCloseProtocolError, "a close frame with the status code " + std::to_string(code), deadline);
    }
    if (!valid_utf8(payload.substr(2))) {
      protocol_error(kCloseInvalidPayload, "a close frame whose reason is not UTF-8", deadline);
    }
  }
  // Sends nothing if our own close frame went out before. An empty payload is answered with an
  // empty one.
  send_close(payload.substr(0, 2), deadline);  // its code back, as is usual
  channel_.close();
  broke(Failure::Closed, Step::Read, "The WebSocket stream was closed by the peer");
}

// ---------------------------------------------------------------- bytes

std::size_t ClientFraming::read_some(char* data, std::size_t size, Deadline deadline, Step step) {
  try {
    return channel_.read_some(data, size, deadline, step);
  } catch (const Error&) {
    // After a failed read the position within a frame is uncertain, so the connection is given up,
    // time-outs included.
    broken_ = true;
    throw;
  }
}

void ClientFraming::write_all(const char* data, std::size_t size, Deadline deadline, Step step) {
  try {
    channel_.write_all(data, size, deadline, step);
  } catch (const Error&) {
    // Part of a frame may already be on the wire, and anything sent after it would be taken for
    // its remainder.
    broken_ = true;
    throw;
  }
}

// Reads until `count` bytes are buffered.
void ClientFraming::fill(std::size_t count, Deadline deadline, Step step) {
  // Unread bytes are those from in_begin_ to in_end_. A round may move or reallocate the buffer,
  // so pointers and views into it are void after a call. A read can bring more than asked for; the
  // surplus stays for the next frame.
  while (buffered() < count) {
    if (in_begin_ > 0) {
      // Moves the unread bytes to the front so that all free room lies behind them; memmove,
      // because the ranges may overlap.
      std::memmove(in_.data(), in_.data() + in_begin_, buffered());
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    // Room for at least `count` bytes from the front. As fewer than that are buffered, the read
    // below always has space.
    if (in_.size() < std::max(count, kReceiveBuffer)) in_.resize(std::max(count, kReceiveBuffer));
    in_end_ += read_some(in_.data() + in_end_, in_.size() - in_end_, deadline, step);
  }
}

// ---------------------------------------------------------------- upgrade

void ClientFraming::upgrade(const UpgradeRequest& request, Deadline deadline) {
  // A line break in one of these would end its header line and let the rest pass as further
  // headers. Checked before any byte is written.
  if (has_control_char(request.host) || has_control_char(request.path) || has_control_char(request.user_agent)) {
    broke(Failure::Failed, Step::Upgrade, "a control character in the host, path or user agent");
  }
  std::string text = "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + request.key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  if (!request.user_agent.empty()) text += "User-Agent: " + request.user_agent + "\r\n";
  text += "\r\n";
  write_all(text.data(), text.size(), deadline, Step::Upgrade);

  std::size_t end = 0;
  for (;;) {
    // Searches from the start each time, as the blank line may be split between two reads.
    end = std::string_view(in_.data() + in_begin_, buffered()).find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (buffered() >= kMaxUpgradeResponse) broke(Failure::Failed, Step::Upgrade, "an upgrade answer too long");
    // Asks for one byte more than there is, which forces a read but accepts whatever arrives with
    // it.
    fill(buffered() + 1, deadline, Step::Upgrade);
  }
  // Keeps the last header's line break, so each line below ends in one and the find always
  // succeeds. The view points into in_, so nothing may call fill() until parsing is done.
  const std::string_view answer(in_.data() + in_begin_, end + 2);
  // Steps over the blank line only. Bytes behind it are the server's first frames, which
  // read_header() will find in the buffer.
  in_begin_ += end + 4;

  std::size_t line_end = answer.find("\r\n");
  const auto status = answer.substr(0, line_end);
  // The reason phrase is optional, but the code must end there: "HTTP/1.1 1010" matches neither
  // form.
  if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101") {
    broke(Failure::Failed, Step::Upgrade, "the server declined the upgrade: " + printable(status));
  }
  const auto accept = websocket_accept(request.key);
  bool websocket = false, connection = false, accepted = false;
  for (std::size_t at = line_end + 2; at < answer.size(); at = line_end + 2) {
    line_end = answer.find("\r\n", at);
    const auto line = answer.substr(at, line_end - at);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = lower_case(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "upgrade") websocket = lower_case(value) == "websocket";
    // This header is a list, such as "keep-alive, Upgrade", so the word is searched for.
    if (name == "connection") connection = lower_case(value).find("upgrade") != std::string::npos;
    // Compared exactly, since base64 distinguishes upper and lower case.
    if (name == "sec-websocket-accept") accepted = value == accept;
  }
  if (!websocket || !connection || !accepted) {
    broke(Failure::Failed, Step::Upgrade, "the server's upgrade answer is not a WebSocket one");
  }
  // From here on close() exchanges close frames; before it, only the channel is closed.
  upgraded_ = true;
}

// ---------------------------------------------------------------- reading

ClientFraming::FrameHeader ClientFraming::read_header(Deadline deadline) {
  fill(2, deadline, Step::Read);
  const auto* head = reinterpret_cast<const unsigned char*>(in_.data() + in_begin_);
  FrameHeader header;
  header.fin = (head[0] & 0x80) != 0;
  header.opcode = head[0] & 0x0f;
  // These bits belong to extensions, and the upgrade request offered none.
  if ((head[0] & 0x70) != 0) protocol_error(kCloseProtocolError, "a frame with reserved bits set", deadline);
  if ((head[1] & 0x80) != 0) protocol_error(kCloseProtocolError, "a masked frame from the server", deadline);
  std::size_t size = 2;
  header.length = head[1] & 0x7f;
  if (header.length >= 126) {
    size += header.length == 126 ? 2 : 8;
    fill(size, deadline, Step::Read);
    // Taken again because fill() may have moved the buffer.
    head = reinterpret_cast<const unsigned char*>(in_.data() + in_begin_);
    // The smallest length that needs the form used: a length of 100 sent in the two-byte form is
    // refused, as is an eight-byte one below 65536 or with its top bit set.
    const std::uint64_t least = size == 4 ? 126 : 65536;
    header.length = 0;
    for (std::size_t i = 2; i < size; ++i) header.length = (header.length << 8) | head[i];
    if (header.length < least || (header.length >> 63) != 0) {
      protocol_error(kCloseProtocolError, "a bad frame length", deadline);
    }
  }
  // Bounds what control_frame() reads into memory, and ensures that a control frame is complete in
  // itself.
  if (header.opcode >= kClose && (!header.fin || header.length > kMaxControlPayload)) {
    protocol_error(kCloseProtocolError, "a fragmented or long control frame", deadline);
  }
  // Consumes the header, leaving in_begin_ at the payload. The caller must read all `length` bytes
  // before the next header.
  in_begin_ += size;
  return header;
}

// Appends the frame's payload to `message`.
void ClientFraming::read_payload(std::string& message, std::size_t length, Deadline deadline) {
  // What is buffered is copied; the rest is read straight into the string. Of 20000 bytes with
  // 16380 buffered, 3620 skip the receive buffer.
  const std::size_t taken = std::min(length, buffered());
  message.reserve(message.size() + length);  // the callers checked the length: one allocation, no regrowth
  message.append(in_.data() + in_begin_, taken);
  in_begin_ += taken;
  std::size_t at = message.size();
  message.resize(at + length - taken);
  while (at < message.size()) at += read_some(message.data() + at, message.size() - at, deadline, Step::Read);
}

// Answers pings, answers a close (then throws Closed), passes over pongs.
void ClientFraming::control_frame(const FrameHeader& header, Deadline deadline) {
  std::string payload;
  read_payload(payload, header.length, deadline);
  if (header.opcode == kPing) {
    // A pong must carry the ping's payload back. It is sent under the deadline of the read that
    // met the ping.
    write(kPong, payload, deadline);
  } else if (header.opcode == kClose) {
    peer_closed(payload, deadline);
  } else if (header.opcode != kPong) {
    protocol_error(kCloseProtocolError, "a frame with an unknown opcode", deadline);
  }
}

// Joins the fragments of one message: "Hel" in an unfinished text frame and "lo" in a final
// continuation give "Hello". The text is not checked for UTF-8 here, and `message` may hold a part
// of it after an exception.
void ClientFraming::read_text(std::string& message, Deadline deadline) {
  if (broken_) broke(Failure::Failed, Step::Read, "the connection failed before");
  message.clear();
  bool started = false;
  bool binary = false;
  for (;;) {
    const auto header = read_header(deadline);
    if (header.opcode >= kClose) {
      // Control frames may come between fragments. They use a string of their own, so the message
      // collected so far is untouched.
      control_frame(header, deadline);
      continue;
    }
    if (header.opcode == kText || header.opcode == kBinary) {
      if (started) protocol_error(kCloseProtocolError, "a new message inside a fragmented one", deadline);
      started = true;
      binary = header.opcode == kBinary;
    } else if (header.opcode != kContinuation || !started) {
      protocol_error(kCloseProtocolError, "a frame with an unknown opcode or out of place", deadline);
    }
    // Subtracts instead of adding, so a huge announced length cannot overflow; earlier rounds kept
    // the message within the limit. With 10 of 16 MiB read, a frame of more than 6 MiB is refused
    // before memory is reserved for it.
    if (header.length > message_limit_ - message.size()) {
      protocol_error(kCloseTooBig, "a message longer than the limit of " + std::to_string(message_limit_) + " bytes",
                     deadline);
    }
    read_payload(message, static_cast<std::size_t>(header.length), deadline);
    if (header.fin) break;
  }
  // Thrown with fail(), not broke(): the message was read to its end, so the stream stands at a
  // frame boundary and the next read can go on.
  if (binary) fail(Failure::Binary, Step::Read, "a binary message (the protocol takes text only)");
}

// ---------------------------------------------------------------- writing

void ClientFraming::write(Opcode opcode, std::string_view payload, Deadline deadline) {
  if (broken_) broke(Failure::Failed, Step::Write, "the connection failed before");
  out_.clear();
  append_frame(opcode, payload);
  flush_out(deadline);
}

void ClientFraming::write_texts(std::span<const std::string> payloads, Deadline deadline) {
  if (broken_) broke(Failure::Failed, Step::Write, "the connection failed before");
  out_.clear();
  // Each text is a frame with its own header and mask; collecting them first needs just one write
  // for all.
  for (const auto& payload : payloads) append_frame(kText, payload);
  flush_out(deadline);
}

void ClientFraming::flush_out(Deadline deadline) {
  write_all(out_.data(), out_.size(), deadline, Step::Write);
  // clear() would keep the capacity; swapping with an empty string lets the memory go.
  if (out_.capacity() > kKeptSendBuffer) std::string().swap(out_);
}

void ClientFraming::append_frame(unsigned opcode, std::string_view payload) {
  const std::size_t size = payload.size();
  // 0x80 is the final bit: every message we send is a single frame.
  append_frame_header(out_, static_cast<unsigned char>(0x80 | opcode), size, true);
  // Random bytes are fetched a block at a time and used four per frame, which saves a system call
  // for most frames. The equality test relies on the block's size being a multiple of four.
  if (masks_used_ == masks_.size()) {
    if (!random_bytes(masks_.data(), masks_.size())) {
      broke(Failure::Failed, Step::Write, "no random bytes for the frame mask");
    }
    masks_used_ = 0;
  }
  const unsigned char* key = masks_.data() + masks_used_;
  masks_used_ += 4;
  out_.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = out_.size();
  out_.resize(start + size);
  mask_copy(out_.data() + start, payload.data(), size, key);
}

// ---------------------------------------------------------------- closing

void ClientFraming::close(Deadline deadline) {
  if (upgraded_ && !broken_ && !close_sent_) {
    try {
      close_sent_ = true;
      write(kClose, close_payload(1000), deadline);  // normal
      std::string ignored;
      for (;;) {
        const auto header = read_header(deadline);
        // Messages still on their way are read and dropped, but one over the limit is not worth
        // the memory, so the wait ends.
        if (header.length > message_limit_) break;
        ignored.clear();
        read_payload(ignored, static_cast<std::size_t>(header.length), deadline);
        if (header.opcode == kClose) break;
      }
    } catch (const Error&) {
      // Closing is a courtesy.
    }
  }
  // Reached whether the exchange succeeded, failed or was skipped; later reads and writes are then
  // refused.
  broken_ = true;
  channel_.close();
}

}  // namespace solvane::ws
