// The firmware catalogue client against a loopback HTTPS server trusted through a test CA.
#include "qiro/firmware_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "integration/support/https_server.hpp"

namespace qiro {
namespace {

using nlohmann::json;
using test::tls::HttpsServer;
using test::TempDir;
using test::tls::TestCa;

// The query is already open here, so further parameters are joined with "&". The same text serves
// as the path of the service URL in SetUp and as the start of the route keys.
const std::string kListPath = "/services/api/kevan-ota.php?type=ZB&format=keva&idx=0";

// Builds the exact path and query the client must request, for example "...&idx=0&device=90" for
// device 90. It is also the key of the server's route, so a client that orders or spells the query
// differently gets a 404.
std::string list_target(int device) {
  return kListPath + "&device=" + std::to_string(device);
}

// The text of the HTTPS error a call throws, or "no error".
std::string error_of(const std::function<void()>& call) {
  // Only HttpsError is turned into text. Another exception type, such as InvalidValueError, leaves
  // this function and fails the test that called it.
  try {
    call();
  } catch (const HttpsError& e) {
    return e.what();
  }
  return "no error";
}

// One directory, CA and server are shared by the whole suite, while routes, recorded requests and
// environment variables are set afresh before each test. A test may therefore change these without
// undoing it.
class FirmwareCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the CA is created in the directory, and the server needs a certificate
    // issued by that CA.
    dir_ = new TempDir();
    ca_ = new TestCa(dir_->path(), "catalogue-ca");
    server_ = new HttpsServer(dir_->path(), ca_->issue("catalogue", "IP:127.0.0.1,DNS:localhost"));
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  // Releases in the reverse order of creation, so the server goes before the CA and the directory
  // it was built from.
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    ::setenv("QIRO_CA_BUNDLE", ca_->cert_pem().c_str(), 1);
    ::setenv("QIRO_OTA_API_URL", server_->url(kListPath).c_str(), 1);
    server_->set_routes(json::object());
    server_->clear_requests();
  }

  // Paths in the order the server recorded them, query included, so tests can check the number and
  // order of requests in one comparison.
  static std::vector<std::string> request_paths() {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.at("path").get<std::string>());
    return out;
  }

  // Plain pointers, because these objects are created and deleted in the suite hooks, not during
  // static initialisation. They are null outside that span.
  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
};

TEST_F(FirmwareCatalog, ListIsRequestedForTheDeviceWithTheUserAgentAndKeepsServiceOrder) {
  const json catalogue = json::array({{{"rev", "1.2.0"}, {"link", "https://x/a"}, {"prod", false}},
                                      {{"rev", "1.1.0"}, {"link", "https://x/b"}, {"prod", true}}});
  server_->set_routes({{list_target(90), {{"body", catalogue.dump()}}}});

  const auto entries = fetch_firmware_list(90);

  ASSERT_EQ(entries.size(), 2u);
  // Whole JSON objects are compared, so each field has to come through unchanged, as well as the
  // order.
  EXPECT_EQ(entries[0], catalogue[0]);
  EXPECT_EQ(entries[1], catalogue[1]);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), kListPath + "&device=90");
  EXPECT_EQ(requests[0].at("user_agent"), "QIROConfig/1.0");
}

TEST_F(FirmwareCatalog, ListNestedTooDeeplyIsAnInvalidValue) {
  // The brackets balance and the body around them is complete, so the text is well-formed JSON and
  // only its depth can be the reason for refusing it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  server_->set_routes(
      {{list_target(92), {{"body", R"([{"rev": "1.0", "notes": )" + deep + "}]"}}}});
  try {
    fetch_firmware_list(92);
    FAIL() << "a deeply nested list was accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Firmware list is not usable: JSON nesting deeper than 128 levels");
  }
  // The latest-firmware call reads the same list, and must pass the error on, not report that
  // there is no firmware.
  EXPECT_THROW(fetch_latest_firmware(92, "dev"), InvalidValueError);
}

TEST_F(FirmwareCatalog, BodiesBeyondTheirCapAreRefusedWhileTheyStream) {
  // 64 MiB of filler, announced as 50 GB or not announced at all.
  struct Case {
    const char* name;
    json route;
  };
  // 64 << 20 is 67,108,864 bytes. The declared case can be refused on its announced length,
  // whereas the undeclared one can only be refused by counting the bytes that arrive.
  const Case cases[] = {
      {"declared", {{"stream_bytes", 64 << 20}, {"declared_length", 50'000'000'000LL}}},
      {"undeclared", {{"stream_bytes", 64 << 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same oversized route is served as a list and as an image, because the two calls have
    // separate caps and name their own cap in the error.
    server_->set_routes({{list_target(93), c.route}, {"/image.gbl", c.route}});
    EXPECT_EQ(error_of([] { fetch_firmware_list(93); }),
              "Response from " + server_->url(list_target(93)) + " is larger than " +
                  std::to_string(MAX_FIRMWARE_LIST_BYTES) + " bytes");
    EXPECT_EQ(error_of([] { download_firmware_image(server_->url("/image.gbl")); }),
              "Response from " + server_->url("/image.gbl") + " is larger than " +
                  std::to_string(MAX_FIRMWARE_IMAGE_BYTES) + " bytes");
  }
}

TEST_F(FirmwareCatalog, AnswerThatIsNotAnArrayMeansNoFirmwareAndNothingIsDownloaded) {
  for (const std::string body : {R"({"error":"unknown device"})", "[]", "\"text\"", "null"}) {
    SCOPED_TRACE(body);
    server_->set_routes({{list_target(91), {{"body", body}}}});
    server_->clear_requests();

    EXPECT_TRUE(fetch_firmware_list(91).empty());
    EXPECT_FALSE(fetch_latest_firmware(91, "dev").has_value());
    // Each of the two calls asks for the list once. A third path would be a download.
    EXPECT_EQ(request_paths(), std::vector<std::string>(2, list_target(91)));
  }
}

TEST_F(FirmwareCatalog, BodyThatIsNotStrictUtf8OrNotJsonIsAnInvalidValue) {
  struct Case {
    const char* name;
    json route;
  };
  // The first three bodies are complete arrays of one string, so only a strict UTF-8 check can
  // reject them. The last two fail as JSON; an empty body is an error, unlike the empty array
  // "[]", which means no firmware.
  const Case cases[] = {
      {"invalid byte in a string", {{"body_hex", "5b22ff225d"}}},  // ["\xff"]
      {"encoded surrogate", {{"body_hex", "5b22eda080225d"}}},     // ["\xed\xa0\x80"]
      {"overlong slash", {{"body_hex", "5b22c0af225d"}}},          // ["\xc0\xaf"]
      {"truncated JSON", {{"body", R"([{"rev": "1.0.1")"}}},      {"empty body", {{"body", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_routes({{list_target(90), c.route}});
    EXPECT_THROW(fetch_firmware_list(90), InvalidValueError);
  }
}

TEST_F(FirmwareCatalog, HttpErrorStatusesReachTheCaller) {
  server_->set_routes({{list_target(92), {{"status", 500}, {"reason", "Internal Server Error"}}},
                       {"/img/broken.gbl", {{"status", 500}, {"body", "oops"}}}});
  try {
    fetch_firmware_list(92);
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status_code(), 500);
    EXPECT_STREQ(e.what(), "HTTP Error 500: Internal Server Error");
  }
  try {
    fetch_firmware_list(93);  // no route: the server answers 404
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status_code(), 404);
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
  }
  EXPECT_THROW(download_firmware_image(server_->url("/img/broken.gbl")), HttpStatusError);
  // Device 92 still answers 500. The failure must reach the caller as an exception, since an empty
  // result would read as "no firmware available".
  EXPECT_THROW(fetch_latest_firmware(92), HttpStatusError);
}

TEST_F(FirmwareCatalog, LatestFirmwarePicksOneEntryPerChannel) {
  struct Case {
    const char* name;
    json catalogue;
    std::string channel;
    std::optional<std::string> version;  // nothing: no firmware and no download
    std::string notes;
  };
  // None of these prod values is the JSON boolean true: one is false, one is the string "true" and
  // one is the number 1. The stable channel must skip all three.
  const json not_prod =
      json::array({{{"rev", "3.0.0"}, {"link", "LINK_A"}, {"prod", false}, {"notes", "a"}},
                   {{"rev", "2.9.0"}, {"link", "LINK_A"}, {"prod", "true"}},
                   {{"rev", "2.8.0"}, {"link", "LINK_A"}, {"prod", 1}}});
  json mixed = not_prod;
  mixed.push_back({{"rev", "2.0.0"}, {"link", "LINK_B"}, {"prod", true}, {"notes", "stable one"}});
  // The first production entry lacks a link and the second is complete. The expected result is
  // nothing, so the client must not fall through to the second.
  const json first_prod_without_link = json::array(
      {{{"rev", "2.0.0"}, {"prod", true}}, {{"rev", "1.9.0"}, {"link", "LINK_B"}, {"prod", true}}});
  const json dev_without_notes = json::array({{{"rev", "4.0.0-rc1"}, {"link", "LINK_B"}}});

  // In the last case mixed[3] is the complete production entry 2.0.0, placed behind an empty
  // object. The dev channel picks the empty object and stops there.
  const Case cases[] = {
      {"stable skips non-true prod values", mixed, "stable", "2.0.0", "stable one"},
      {"stable without a production entry", not_prod, "stable", std::nullopt, ""},
      {"dev takes the first entry whatever its prod", mixed, "dev", "3.0.0", "a"},
      {"unknown channel", mixed, "beta", std::nullopt, ""},
      {"pick is final when it lacks a link", first_prod_without_link, "stable", std::nullopt, ""},
      {"missing notes are empty", dev_without_notes, "dev", "4.0.0-rc1", ""},
      {"empty first entry", json::array({json::object(), mixed[3]}), "dev", std::nullopt, ""},
  };
  // The length is given because the data starts with a zero byte; without it the string would end
  // up empty.
  const std::string image_a("\x00\x01\x02\xff", 4);
  const std::string image_b = "GBL-B";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.catalogue.dump();
    for (const auto& [token, target] : {std::pair{"LINK_A", "/img/a.gbl"}, {"LINK_B", "/img/b"}}) {
      // The server's address is known only at run time, so the catalogues carry tokens that are
      // replaced here by full URLs. Both tokens are 6 characters long, and the search ends once
      // none is left.
      for (auto at = body.find(token); at != std::string::npos; at = body.find(token)) {
        body.replace(at, 6, server_->url(target));
      }
    }
    server_->set_routes({{list_target(90), {{"body", body}}},
                         {"/img/a.gbl", {{"body_hex", "000102ff"}}},
                         {"/img/b", {{"body", image_b}}}});
    server_->clear_requests();

    const auto latest = fetch_latest_firmware(90, c.channel);

    const auto paths = request_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], list_target(90));
    if (!c.version) {
      EXPECT_FALSE(latest.has_value());
      EXPECT_EQ(paths.size(), 1u) << "nothing may be downloaded";
      continue;
    }
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->version, *c.version);
    EXPECT_EQ(latest->notes, c.notes);
    ASSERT_EQ(paths.size(), 2u);
    // The expected bytes follow from the path that was requested; the next check ties that path to
    // the version. Only 3.0.0 links to LINK_A, while 2.0.0 and 4.0.0-rc1 link to LINK_B.
    EXPECT_EQ(latest->image, paths[1] == "/img/a.gbl" ? image_a : image_b);
    EXPECT_EQ(paths[1], c.version == "3.0.0" ? "/img/a.gbl" : "/img/b");
  }
}

TEST_F(FirmwareCatalog, DownloadReturnsTheBodyUnchangedAndFollowsHttpsRedirects) {
  std::string image;
  // The pattern includes zero bytes and bytes above 0x7F: i = 0 gives 0x00, i = 1 gives 0x83. The
  // i / 7 term keeps it from simply repeating every 256 bytes, so lost or shifted blocks show up.
  for (int i = 0; i < 300'000; ++i) image.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  static const char* hex = "0123456789abcdef";
  std::string image_hex;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the digit
  // table.
  for (unsigned char c : image) {
    image_hex.push_back(hex[c >> 4]);
    image_hex.push_back(hex[c & 15]);
  }
  // Two hops lead to the image: a 301 with a full URL, then a 302 with only a path, so both forms
  // of Location are covered.
  server_->set_routes({{"/fw/latest", {{"status", 302}, {"headers", {{"Location", "/fw/v2.gbl"}}}}},
                       {"/fw/elsewhere",
                        {{"status", 301}, {"headers", {{"Location", server_->url("/fw/latest")}}}}},
                       {"/fw/v2.gbl", {{"body_hex", image_hex}}}});

  EXPECT_EQ(download_firmware_image(server_->url("/fw/elsewhere")), image);
  EXPECT_EQ(request_paths(),
            (std::vector<std::string>{"/fw/elsewhere", "/fw/latest", "/fw/v2.gbl"}));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.at("user_agent"), "QIROConfig/1.0");
}

TEST_F(FirmwareCatalog, OnlyHttpsIsSpokenAlsoAfterARedirect) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/fw/v2.gbl";
  server_->set_routes({{"/fw/downgrade", {{"status", 302}, {"headers", {{"Location", plain}}}}},
                       {"/fw/v2.gbl", {{"body", "image"}}}});

  try {
    download_firmware_image(server_->url("/fw/downgrade"));
    FAIL() << "redirect to http was followed";
  } catch (const HttpsError& e) {
    EXPECT_NE(std::string(e.what()).find("http"), std::string::npos) << e.what();
  }
  // Only the redirect itself may have been requested; its target must not appear.
  EXPECT_EQ(request_paths(), std::vector<std::string>{"/fw/downgrade"});

  try {
    download_firmware_image(plain);
    FAIL() << "plain http was fetched";
  } catch (const HttpsError& e) {
    EXPECT_STREQ(e.what(), "Protocol \"http\" not supported or disabled in libcurl");
  }
  EXPECT_THROW(download_firmware_image("file:///etc/hostname"), HttpsError);
}

TEST_F(FirmwareCatalog, CertificatesAreAlwaysVerified) {
  server_->set_routes({{"/fw/v2.gbl", {{"body", "image"}}}});

  // The running server's certificate was not issued by this CA, so trusting only this one must
  // make the handshake fail. The test relies on the client reading the bundle variable anew for
  // each download.
  TestCa other_ca(dir_->path(), "other-ca");
  ::setenv("QIRO_CA_BUNDLE", other_ca.cert_pem().c_str(), 1);
  EXPECT_THROW(download_firmware_image(server_->url("/fw/v2.gbl")), HttpsError)
      << "a certificate from an untrusted CA was accepted";

  ::setenv("QIRO_CA_BUNDLE", ca_->cert_pem().c_str(), 1);
  // This certificate comes from the trusted CA, so the name is the only thing left to reject.
  HttpsServer wrong_name(dir_->path(), ca_->issue("wrong-name", "DNS:other.example"));
  wrong_name.set_routes({{"/fw/v2.gbl", {{"body", "image"}}}});
  EXPECT_THROW(download_firmware_image(wrong_name.url("/fw/v2.gbl")), HttpsError)
      << "a certificate for another host name was accepted";

  // The same route succeeds with the right CA and name, which shows that the earlier failures came
  // from the certificates.
  EXPECT_EQ(download_firmware_image(server_->url("/fw/v2.gbl")), "image");
}

TEST_F(FirmwareCatalog, WaitLimitAppliesToEachWaitNotToTheWholeExchange) {
  // The steady body comes in 5 chunks with 0.4 s pauses, which together exceed the 1 s limit
  // although no single pause does. The stalled answer keeps the client waiting 2.5 s at once.
  server_->set_routes(
      {{"/steady", {{"body", std::string(40, 'x')}, {"chunks", 5}, {"chunk_delay", 0.4}}},
       {"/stall", {{"body", "late"}, {"delay", 2.5}}}});
  const std::chrono::milliseconds limit{1000};

  EXPECT_EQ(https_get(server_->url("/steady"), limit, MAX_FIRMWARE_LIST_BYTES),
            std::string(40, 'x'));
  try {
    https_get(server_->url("/stall"), limit, MAX_FIRMWARE_LIST_BYTES);
    FAIL() << "a stalled answer was waited for";
  } catch (const HttpsTimeoutError& e) {
    // The timeout must also be a TimeoutError, so that code catching the general type handles it
    // too. The pointer form of the cast gives null on a mismatch instead of throwing.
    EXPECT_NE(dynamic_cast<const TimeoutError*>(&e), nullptr);
  }
}

}  // namespace
}  // namespace qiro
