/*
 * Decides whether a text is acceptable as a set of CA certificates and summarises it.
 * ReadCaCertificates first searches the raw text for private keys, then reads it block by block; a
 * single bad block refuses the whole text. Each refusal sets the reason and returns no value,
 * while success leaves the reason untouched. OpenSSL objects are held by owners that free them on
 * every return path, and OpenSSL's per-thread error queue tells the end of the text from a damaged
 * block.
 */
#include "transport_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace nivo::delivery {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One PEM block as PEM_read_bio hands it out; frees all three parts.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

std::string SubjectOf(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // RFC 2253 form puts the whole name on one line, which suits messages and log records.
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                                 XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* text = nullptr;
  // The pointer leads into the BIO's own buffer, which is not null-terminated and goes when out is
  // destroyed, hence the copy by size.
  long const size = BIO_get_mem_data(out.get(), &text);
  return size > 0 ? std::string(text, static_cast<size_t>(size)) : "";
}

bool SecondsOf(ASN1_TIME const* time, int64_t* seconds) {
  struct tm parts = {};
  // The null test matters: ASN1_TIME_to_tm reads a null time as the current time, which would pass
  // for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

std::string Quoted(std::string const& subject) { return "\"" + subject + "\""; }

// True when some line of `pem` begins a private key block. The text is
// stored as it was given, also past a block the PEM reader stops at, so the
// whole text is searched, not only the blocks that were read.
bool HoldsPrivateKey(std::string const& pem) {
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    std::size_t const end = pem.find_first_of("\r\n", at);
    // Without a line end, end is npos and the count is still large enough to take the rest of the
    // text.
    std::string const line = pem.substr(at, end - at);
    // A substring match also covers labels such as "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY".
    if (line.find("PRIVATE KEY") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Gives minutes, not seconds: 0 becomes "1970-01-01 00:00 UTC".
std::string FormatUtc(int64_t seconds) {
  time_t const t = static_cast<time_t>(seconds);
  struct tm parts = {};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

std::optional<CaInfo> ReadCaCertificates(std::string const& pem, int64_t now,
                                         std::string* reason) {
  if (HoldsPrivateKey(pem)) {
    *reason =
        "this holds a private key: paste only the CA certificate, "
        "and keep the key secret";
    return std::nullopt;
  }
  // Errors left on this thread by earlier OpenSSL calls must not be mixed with those the loop
  // inspects.
  ERR_clear_error();
  // The BIO reads pem in place rather than copying it, so pem must stay unchanged while in exists.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) {
    *reason = "the certificate could not be read (out of memory)";
    return std::nullopt;
  }
  CaInfo info;
  for (;;) {
    // A fresh block each round, so its destructor frees the previous parts before the next read
    // fills new ones.
    PemBlock block;
    if (PEM_read_bio(in.get(), &block.name, &block.header, &block.data,
                     &block.length) != 1) {
      // No further block is the end of the text (or text around the blocks
      // that is no PEM); any other error is a block that cannot be read,
      // and the blocks after it would go unchecked.
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
        *reason = "certificate " + std::to_string(info.count + 1) +
                  " is damaged (its PEM text cannot be read)";
        ERR_clear_error();
        return std::nullopt;
      }
      break;
    }
    std::string const name = block.name;
    if (name.find("PRIVATE KEY") != std::string::npos) {
      *reason =
          "this holds a private key: paste only the CA certificate, "
          "and keep the key secret";
      ERR_clear_error();
      return std::nullopt;
    }
    // The label must match exactly, so "TRUSTED CERTIFICATE" is refused too.
    if (name != "CERTIFICATE") {
      *reason = "a \"" + name + "\" block is not a certificate";
      ERR_clear_error();
      return std::nullopt;
    }
    // d2i_X509 advances the pointer it is given; a separate cursor keeps block.data at the start
    // for freeing.
    unsigned char const* cursor = block.data;
    X509Ptr cert(d2i_X509(nullptr, &cursor, block.length));
    // The cursor must end exactly at the block's end, so extra bytes after the certificate count
    // as damage. The count holds those accepted so far: after two good ones, the message names
    // certificate 3.
    if (!cert || cursor != block.data + block.length) {
      *reason = "certificate " + std::to_string(info.count + 1) +
                " is damaged (it does not parse as X.509)";
      ERR_clear_error();
      return std::nullopt;
    }
    std::string const subject = SubjectOf(cert.get());
    int64_t not_before = 0;
    int64_t not_after = 0;
    if (!SecondsOf(X509_get0_notBefore(cert.get()), &not_before) ||
        !SecondsOf(X509_get0_notAfter(cert.get()), &not_after)) {
      *reason = "the validity dates of " + Quoted(subject) + " cannot be read";
      ERR_clear_error();
      return std::nullopt;
    }
    // Both bounds are inclusive: a certificate whose last or first valid second equals now is
    // accepted.
    if (not_after < now) {
      *reason = "the certificate " + Quoted(subject) + " expired on " +
                FormatUtc(not_after);
      return std::nullopt;
    }
    if (not_before > now) {
      *reason = "the certificate " + Quoted(subject) + " is not valid before " +
                FormatUtc(not_before);
      return std::nullopt;
    }
    // The summary names the first certificate but keeps the earliest expiry of them all: expiries
    // of 300, 200 and 250 give 200.
    if (info.count == 0) {
      info.subject = subject;
      info.not_after = not_after;
    } else if (not_after < info.not_after) {
      info.not_after = not_after;
    }
    ++info.count;
  }
  // The normal end of the text leaves a "no start line" error queued; it is dropped so that later
  // OpenSSL calls on this thread do not find it.
  ERR_clear_error();
  if (info.count == 0) {
    *reason =
        "no certificate found: paste the PEM text from "
        "-----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----";
    return std::nullopt;
  }
  return info;
}

}  // namespace nivo::delivery
