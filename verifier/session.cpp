// The helper's side of the conversation: every length is checked against
// its bound before a byte of the section is read, so that a request can
// make the helper hold no more than the bounds allow.
#include "session.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "openpgp.hpp"
#include "protocol.hpp"

namespace zel::verifier {

namespace {

// Why a request ends early: its input ended (nothing is answered), or it
// broke a rule of the request (answered with the reason).
struct request_failure {
  // Points at one of the k_reason_* constants, so it stays valid while the exception unwinds.
  const char *reason;  // null: the input ended
};

// Buffers the channel and cuts it into header lines and counted bodies. Bytes read past the
// current section stay in buffer_ for the next call, so nothing else may read the source once a
// reader has begun.
class request_reader {
 public:
  explicit request_reader(byte_source &in) : in_(in) {}

  // The next header line, without its newline, split at spaces.
  std::vector<std::string_view> header() {
    line_.clear();
    for (;;) {
      char c;
      take(&c, 1);
      if (c == '\n') break;
      // At most 255 characters are kept, so a line with its newline fills k_header_limit (256)
      // exactly.
      if (line_.size() + 1 >= k_header_limit) throw request_failure{k_reason_bad_request};
      line_.push_back(c);
    }
    std::vector<std::string_view> words;
    std::string_view rest(line_);
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      words.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return words;
  }

  // A section's bytes: length (a decimal number) of them, at most limit.
  std::string body(std::string_view length, std::size_t limit) {
    std::size_t n = 0;
    // Ten digits keep n below 10^10, which a 64-bit size_t holds without wrapping.
    if (length.empty() || length.size() > 10) throw request_failure{k_reason_bad_request};
    for (char c : length) {
      if (c < '0' || c > '9') throw request_failure{k_reason_bad_request};
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // total_ never passes k_request_limit, so the subtraction cannot wrap. With 60 MiB already
    // taken, a 5 MiB keyring is within its own bound but over the 4 MiB left, and is refused.
    if (n > limit || n > k_request_limit - total_) throw request_failure{k_reason_over_limit};
    total_ += n;
    std::string bytes;
    try {
      bytes.resize(n);
    } catch (const std::bad_alloc &) {
      throw request_failure{k_reason_no_memory};
    }
    take(bytes.data(), n);
    return bytes;
  }

 private:
  void take(char *out, std::size_t n) {
    while (n > 0) {
      if (at_ == end_) {
        const ssize_t got = in_.read(buffer_, sizeof buffer_);
        // A read error counts as the end of input, even in the middle of a section.
        if (got <= 0) throw request_failure{nullptr};
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      const std::size_t k = std::min(n, end_ - at_);
      std::memcpy(out, buffer_ + at_, k);
      at_ += k;
      out += k;
      n -= k;
    }
  }

  byte_source &in_;
  std::string line_;
  std::size_t total_ = 0;
  char buffer_[64 * 1024];
  std::size_t at_ = 0, end_ = 0;
};

bool is(const std::vector<std::string_view> &words, const char *first, std::size_t count) {
  // The size is compared first: an empty header line gives no words, and words[0] would then be
  // out of range.
  return words.size() == count && words[0] == first;
}

void converse(request_reader &in, answer_sink &out, openpgp &keys) {
  std::vector<std::string_view> words = in.header();
  std::string header;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) header += ' ';
    header.append(words[i]);
  }
  if (header != k_request_header) throw request_failure{k_reason_bad_request};

  // The user's keyrings, each imported as it arrives.
  for (std::size_t index = 0;; ++index) {
    words = in.header();
    if (is(words, "keys-end", 1)) break;
    if (!is(words, "keyring", 2)) throw request_failure{k_reason_bad_request};
    const std::string bytes = in.body(words[1], k_keyring_limit);
    if (!keys.import_keys(bytes)) {
      // The index counts from 0, and the conversation ends here with the rest of the request
      // unread.
      out.write(answer_line(k_outcome_malformed, std::to_string(index)));
      return;
    }
  }
  if (!out.write(answer_line(k_outcome_keys_ok))) return;

  std::vector<builtin_key> builtins;
  for (;;) {
    words = in.header();
    // The first header that is not a built-in key ends the loop and is kept in words for the list
    // check below. A builtin line without a key ID ends up there too and is refused as malformed.
    if (!(words.size() >= 3 && words[0] == "builtin")) break;
    if (words.size() - 2 > k_key_ids_limit) throw request_failure{k_reason_over_limit};
    builtin_key key;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (!upper_hex(words[i], 16)) throw request_failure{k_reason_bad_request};
      key.key_ids.emplace_back(words[i]);
    }
    key.bytes = in.body(words[1], k_builtin_limit);
    builtins.push_back(std::move(key));
  }
  if (!is(words, "list", 2)) throw request_failure{k_reason_bad_request};
  const std::string list = in.body(words[1], k_list_limit);
  words = in.header();
  if (!is(words, "signature", 3) || (words[1] != "detached" && words[1] != "clearsigned")) {
    throw request_failure{k_reason_bad_request};
  }
  const bool clearsigned = words[1] == "clearsigned";
  const std::string signature = in.body(words[2], k_signature_limit);
  const judgement j = keys.verify(list, signature, clearsigned, builtins);
  out.write(answer_line(j.outcome, j.subject));
}

}  // namespace

std::string answer_line(const char *outcome, std::string_view subject, std::string_view reason) {
  std::string line = k_answer_prefix;
  line += outcome;
  line += ' ';
  line += subject.empty() ? std::string_view("-") : subject;
  line += ' ';
  line += reason.empty() ? std::string_view("-") : reason;
  // Cut to 255 bytes so that the newline still fits; the reason, being last, is shortened first.
  if (line.size() + 1 > k_answer_limit) line.resize(k_answer_limit - 1);
  line += '\n';
  return line;
}

void run_session(byte_source &in, answer_sink &out, openpgp &keys) {
  try {
    request_reader reader(in);
    converse(reader, out, keys);
  } catch (const request_failure &f) {
    if (f.reason) out.write(answer_line(k_outcome_failed, {}, f.reason));
  } catch (const std::bad_alloc &) {
    // Reached when an allocation outside body()'s resize fails, such as growing the list of
    // built-in keys.
    out.write(answer_line(k_outcome_failed, {}, k_reason_no_memory));
  }
}

}  // namespace zel::verifier
