#include "tls/server_ctx.h"
#include "tls/utf16_to_utf8.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/certificate.h"
#include "support/temp_dir.h"
#include "tls/g_tls.h"

namespace {

constexpr size_t UTF8_BUFFER = 65536;

struct utf16_case {
  const char *name;
  std::u16string source;
  // Expected text for a success; failures are only checked for a terminator.
  std::string expected;
  uint64_t result;
};

std::u16string repeated(size_t count, char16_t unit, const std::u16string &tail = u"") {
  return std::u16string(count, unit) + tail;
}

std::vector<utf16_case> utf16_cases() {
  return {
      {"ascii", u"relayhub.pem", "relayhub.pem", 12},
      {"two_byte", u"\u00e9", "\xc3\xa9", 2},
      {"three_byte", u"\u20ac", "\xe2\x82\xac", 3},
      {"surrogate_pair", u"\xd83d\xde00", "\xf0\x9f\x98\x80", 4},
      {"lone_low_surrogate_skipped",
       u"a\xdc00"
       u"b",
       "ab", 2},
      {"high_surrogate_then_letter",
       u"\xd83d"
       u"A",
       "\xf0\x9f\x90\x80"
       "A",
       5},
      {"high_surrogate_at_end", u"a\xd83d", "a", 1},
      {"empty", u"", "", 0},
      {"ascii_65535_fits", repeated(65535, u'a'), std::string(65535, 'a'), 65535},
      {"ascii_65536_fails", repeated(65536, u'a'), "", 0},
      {"three_byte_to_the_brim", repeated(21845, u'\u20ac'),
       [] {
         std::string text;
         for (int i = 0; i < 21845; ++i) {
           text += "\xe2\x82\xac";
         }
         return text;
       }(),
       65535},
      {"three_byte_then_one_more_fails", repeated(21845, u'\u20ac', u"a"), "", 0},
      {"four_byte_does_not_fit", repeated(65533, u'a', u"\xd83d\xde00"), "", 0},
  };
}

class utf16_conversion : public testing::TestWithParam<utf16_case> {};

TEST_P(utf16_conversion, converts_or_fails_with_terminated_buffer) {
  const utf16_case &c = GetParam();
  std::vector<char> destination(UTF8_BUFFER, 'x');
  EXPECT_EQ(utf16_to_utf8(destination.data(), c.source.c_str()), c.result);
  size_t length = strnlen(destination.data(), UTF8_BUFFER);
  ASSERT_LT(length, UTF8_BUFFER) << "no terminator";
  if (c.result != 0 || c.source.empty()) {
    EXPECT_EQ(std::string(destination.data(), length), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(table, utf16_conversion, testing::ValuesIn(utf16_cases()),
                         [](const testing::TestParamInfo<utf16_case> &item) { return item.param.name; });

TEST(utf16_conversion_pointers, null_destination_or_source_fails) {
  std::vector<char> destination(UTF8_BUFFER);
  EXPECT_EQ(utf16_to_utf8(nullptr, u"a"), 0u);
  EXPECT_EQ(utf16_to_utf8(destination.data(), nullptr), 0u);
}

std::string version_line() {
  return std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
}

std::string leaf_name() {
  X509 *leaf = SSL_CTX_get0_certificate(server_ctx.load());
  if (leaf == nullptr) {
    return "";
  }
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, name, sizeof name);
  return name;
}

TEST(server_context, setup_applies_the_fixed_settings_and_release_frees_it) {
  temp_dir directory;
  ASSERT_TRUE(directory.enter());
  tls_context_release();
  tls_context_setup();
  SSL_CTX *ctx = server_ctx.load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);

  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(names[1], "TLS_AES_256_GCM_SHA384");
  for (const std::string &name : names) {
    EXPECT_EQ(name.find("AES128"), std::string::npos) << name;
    EXPECT_NE(name, "TLS_AES_128_GCM_SHA256");
  }

  tls_context_release();
  EXPECT_EQ(server_ctx.load(), nullptr);
  EXPECT_EQ(tls_ready.load(), 0);
}

enum class cert_file { absent, valid, expired_days_ago, ends_in_an_hour, expired_an_hour_ago, wrong_key };

struct load_case {
  const char *name;
  cert_file first;
  cert_file second;
  bool ready;
  // Common name of the certificate the context serves ("" when none).
  const char *served;
  // What the set-up prints after the version line.
  const char *message;
};

void write_certificate(const char *path, cert_file kind, const char *name) {
  if (kind == cert_file::absent) {
    return;
  }
  certificate_options options;
  options.common_name = name;
  switch (kind) {
  case cert_file::expired_days_ago:
    options.valid_from = -10L * 86400;
    options.valid_until = -(2L * 86400 + 43200);
    break;
  case cert_file::ends_in_an_hour:
    options.valid_until = 3600;
    break;
  case cert_file::expired_an_hour_ago:
    options.valid_from = -10L * 86400;
    options.valid_until = -3600;
    break;
  case cert_file::wrong_key:
    options.key_matches = false;
    break;
  default:
    break;
  }
  ASSERT_TRUE(write_text_file(path, make_certificate(options).pem));
}

class certificate_loading : public testing::TestWithParam<load_case> {};

TEST_P(certificate_loading, loads_both_files_in_order) {
  const load_case &c = GetParam();
  temp_dir directory;
  ASSERT_TRUE(directory.enter());
  ASSERT_NO_FATAL_FAILURE(write_certificate("relayhub.pem", c.first, "first"));
  ASSERT_NO_FATAL_FAILURE(write_certificate("relayhub2.pem", c.second, "second"));

  tls_context_release();
  testing::internal::CaptureStdout();
  tls_context_setup();
  std::string output = testing::internal::GetCapturedStdout();

  EXPECT_EQ(output, version_line() + c.message);
  EXPECT_EQ(tls_ready.load(), c.ready ? 1 : 0);
  if (c.ready) {
    EXPECT_EQ(leaf_name(), c.served);
  }
  tls_context_release();
}

INSTANTIATE_TEST_SUITE_P(
    table, certificate_loading,
    testing::Values(load_case{"only_first", cert_file::valid, cert_file::absent, true, "first", ""},
                    load_case{"only_second", cert_file::absent, cert_file::valid, true, "second", ""},
                    load_case{"neither", cert_file::absent, cert_file::absent, false, "", ""},
                    load_case{"both_second_replaces_first", cert_file::valid, cert_file::valid, true, "second", ""},
                    load_case{"expired_two_and_a_half_days_ago", cert_file::expired_days_ago, cert_file::absent, true,
                              "first", "certificate expired 2 days ago\n\n"},
                    load_case{"expired_an_hour_ago", cert_file::expired_an_hour_ago, cert_file::absent, true, "first",
                              "certificate expired 0 days ago\n\n"},
                    load_case{"ends_in_an_hour", cert_file::ends_in_an_hour, cert_file::absent, true, "first", ""},
                    load_case{"key_not_matching", cert_file::wrong_key, cert_file::absent, false, "", ""}),
    [](const testing::TestParamInfo<load_case> &item) { return item.param.name; });

TEST(certificate_loading_paths, separate_files_null_keeps_stored_and_too_long_empties) {
  temp_dir directory;
  ASSERT_TRUE(directory.enter());
  std::string pem = make_certificate(certificate_options{}).pem;
  size_t key_at = pem.find("-----BEGIN PRIVATE KEY-----");
  ASSERT_NE(key_at, std::string::npos);
  ASSERT_TRUE(write_text_file("cert.pem", pem.substr(0, key_at)));
  ASSERT_TRUE(write_text_file("key.pem", pem.substr(key_at)));
  tls_context_release();
  EXPECT_EQ(g_tls_t::load_cer(u"cert.pem", u"key.pem"), -1) << "no context yet";

  testing::internal::CaptureStdout();
  tls_context_setup();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(tls_ready.load(), 0);
  EXPECT_EQ(g_tls_t::load_cer(u"cert.pem", u"key.pem"), 0);
  EXPECT_EQ(tls_ready.load(), 1);
  EXPECT_EQ(g_tls_t::load_cer(nullptr, nullptr), 0) << "null paths reuse the stored ones";
  EXPECT_EQ(g_tls_t::load_cer(u"key.pem", nullptr), -1) << "a key file holds no certificate";

  std::u16string too_long(65536, u'a');
  std::u16string longest(65535, u'a');
  struct {
    const char16_t *cer;
    const char16_t *key;
    const char *message;
  } long_paths[] = {
      {too_long.c_str(), u"key.pem", "g_tls_t::load_cer()  tls_cer too long  65536/65535\n"},
      {u"cert.pem", too_long.c_str(), "g_tls_t::load_cer()  tls_key too long  65536/65535\n"},
      {longest.c_str(), u"key.pem", ""},
  };
  for (const auto &c : long_paths) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::load_cer(c.cer, c.key), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
  EXPECT_EQ(g_tls_t::load_cer(u"cert.pem", u"key.pem"), 0);
  EXPECT_EQ(tls_ready.load(), 1) << "failed loads leave the flag set";
  tls_context_release();
}

} // namespace
