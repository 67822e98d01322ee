// The firmware transfer against a scripted loopback peer: the exact begin/chunk/finish
// frames, progress reports, the model test, and every stage's status and timeout errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "integration/test_client_peer.hpp"
#include "qiro/client.hpp"

namespace {

using qiro::BridgeClient;
using qiro::Bytes;
using qiro::Frame;
using qiro::test::RawPeer;
using qiro::test::serialised;
using qiro::test::to_hex;

// Shifting by 0, 8, 16 and 24 bits puts the lowest byte first whatever the host's byte order: 1025
// (0x401) becomes 01 04 00 00.
Bytes le32(std::uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// An image of `size` bytes whose application tag names `model`; without a model, bytes
// whose first "tag" claims more than the image holds, so it carries no product id.
Bytes image_for(std::optional<std::string> model, std::size_t size) {
  Bytes image;
  if (model) {
    // Pads the name with zero bytes to 16, so the nine characters of "KEVA-MG24" get seven. The
    // name must not exceed 16 characters, because the subtraction is unsigned and would wrap.
    Bytes id = *model + Bytes(16 - model->size(), '\0');
    // The id sits 12 bytes into a value of 12 + 16 + 4 = 32 bytes. With the eight bytes of tag and
    // length in front, a tagged image is at least 40 bytes long, even when `size` is smaller.
    Bytes value = Bytes(12, '\x01') + id + Bytes(4, '\x02');
    image =
        le32(qiro::GBL_TAG_APPLICATION) + le32(static_cast<std::uint32_t>(value.size())) + value;
  }
  // The filler repeats "GHIJKLM". Without a model it also forms the first tag: bytes 4 to 7 are
  // "KLMG", which read as a little-endian length give over a billion. Since 7 does not divide
  // 1024, the chunk at 1024 starts with 'I' rather than 'G', so swapped chunks would not compare
  // equal.
  for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<char>('G' + i % 7));
  return image;
}

// The code is a plain int so that a case can send a number without a named constant, such as the 9
// that the client reports as OTA_STATUS_9.
Bytes ota_status(int code, unsigned percent = 0) {
  qiro::OtaStatusResponse st;
  st.set_status_code(static_cast<qiro::OtaStatusCode>(code));
  st.set_percent(percent);
  return serialised(st);
}

// How the scripted unit answers. Codes are OtaStatusCode values.
struct Script {
  std::optional<qiro::StatusResponse> status;  // nothing: the status request goes unanswered
  int begin = qiro::OTA_OK;
  std::map<std::uint32_t, int> chunk_codes;  // by offset; OTA_OK otherwise
  int finish = qiro::OTA_VERIFY_OK;
  std::string drop_at;            // "BEGIN", "CHUNK" or "FINISH": close instead of answering
  // Compared with the offset in the chunk's own header, so it must be a multiple of the chunk size
  // in use or the drop never happens.
  std::uint32_t drop_offset = 0;  // for "CHUNK"
  bool silent_chunks = false;     // never answer chunks (the client's wait runs out)
  bool log_before_chunk_answers = false;  // a log line "chunk at <offset>" ahead of each answer
  bool serve_after_finish = false;        // answer FINISH and go on serving until the stream ends
};

// Serves one transfer; returns every frame received, in order.
std::vector<Frame> serve(RawPeer& peer, const Script& script) {
  std::vector<Frame> seen;
  // Without a connection the result is empty, which the callers notice through their checks on the
  // frames or on the error text.
  if (!peer.accept()) return seen;
  while (auto f = peer.next_frame()) {
    // Recorded before it is answered, so a frame that the script drops or ignores still appears in
    // the result.
    seen.push_back(*f);
    switch (f->type) {
      case qiro::PKT_TYPE_STATUS_REQ:
        // When there is no status the loop simply reads on, so a BEGIN sent after the client gave
        // up waiting is still served.
        if (script.status) peer.send_frame(qiro::PKT_TYPE_STATUS_RESP, serialised(*script.status));
        break;
      case qiro::PKT_TYPE_OTA_BEGIN:
        if (script.drop_at == "BEGIN") {
          peer.drop();
          return seen;
        }
        peer.send_frame(qiro::PKT_TYPE_OTA_STATUS, ota_status(script.begin));
        // A refused begin ends the serving, but the connection stays open because the peer belongs
        // to the caller.
        if (script.begin != qiro::OTA_OK) return seen;
        break;
      case qiro::PKT_TYPE_OTA_CHUNK: {
        // The offset is the first four payload bytes, lowest first: 00 04 00 00 gives 4 << 8 =
        // 1024. Going through unsigned char keeps bytes from 0x80 up from being sign-extended, and
        // the top byte is widened to 32 unsigned bits before its shift so that it cannot run into
        // an int's sign bit.
        const std::uint32_t offset =
            static_cast<unsigned char>(f->payload[0]) |
            static_cast<unsigned char>(f->payload[1]) << 8 |
            static_cast<unsigned char>(f->payload[2]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(f->payload[3])) << 24;
        if (script.drop_at == "CHUNK" && script.drop_offset == offset) {
          peer.drop();
          return seen;
        }
        // Returns without dropping the connection. The client sees an open but silent stream, so
        // its wait has to run out instead of ending early.
        if (script.silent_chunks) return seen;
        if (script.log_before_chunk_answers) {
          // Sent ahead of the status, so the client meets the log line while it is waiting for the
          // chunk's answer.
          peer.send_frame(qiro::PKT_TYPE_LOG_MESSAGE, "chunk at " + std::to_string(offset));
        }
        auto code = script.chunk_codes.find(offset);
        const int c = code == script.chunk_codes.end() ? qiro::OTA_OK : code->second;
        // The percentage is deliberately unlike the true share of bytes sent: offset 0 gives 37
        // and offset 1024 gives 38. Progress text that matches it must therefore come from the
        // unit's answer.
        peer.send_frame(qiro::PKT_TYPE_OTA_STATUS, ota_status(c, 37 + offset / 1024));
        if (c != qiro::OTA_OK) return seen;
        break;
      }
      case qiro::PKT_TYPE_OTA_FINISH:
        if (script.drop_at == "FINISH") {
          peer.drop();
          return seen;
        }
        peer.send_frame(qiro::PKT_TYPE_OTA_STATUS, ota_status(script.finish));
        // This leaves the switch and not the loop, so later requests are answered until next_frame
        // yields nothing.
        if (script.serve_after_finish) break;
        return seen;
      default:
        break;
    }
  }
  return seen;
}

// Serves the script on a thread of its own while `transfer` runs on this one; the client is
// closed afterwards so the peer sees the stream end. Returns the frames the peer received.
template <typename F>
std::vector<Frame> run_transfer(RawPeer& peer, BridgeClient& client, const Script& script,
                                F&& transfer) {
  // The async policy is needed: a deferred task would not start before get(), and the transfer
  // would then run with nobody answering. The references captured here stay valid because get()
  // waits for serve to end.
  auto served = std::async(std::launch::async, [&] { return serve(peer, script); });
  transfer();
  // Must come before get(). When the script has not returned by itself, serve is still waiting for
  // a frame, and the end of the stream is what releases it.
  client.close();
  return served.get();
}

// The error text of a call, or "" when it returned normally.
template <typename Error, typename F>
std::string caught(F&& call, const std::function<void(const Error&)>& inspect = {}) {
  // An exception of another type is not caught here and goes on to the caller, so a wrong error
  // type fails the test instead of passing as "".
  try {
    call();
  } catch (const Error& e) {
    if (inspect) inspect(e);
    return e.what();
  }
  return "";
}

using Progress = std::tuple<std::uint64_t, std::uint64_t, std::string>;

// The image is one byte longer than a full chunk, so the transfer must send 1024 bytes and then a
// chunk of a single byte.
TEST(FirmwareTransfer, ImageOf1025BytesGoesAsTwoChunks) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  const Bytes image = image_for(std::nullopt, 1025);
  std::vector<Progress> progress;
  Script script;
  script.finish = qiro::OTA_REBOOTING;  // counts as success like OTA_VERIFY_OK
  const auto frames = run_transfer(peer, client, script, [&] {
    EXPECT_TRUE(client.flash_firmware(
        image,
        [&](std::uint64_t d, std::uint64_t t, const std::string& s) {
          progress.emplace_back(d, t, s);
        },
        qiro::DEFAULT_OTA_CHUNK_SIZE, 2));
  });

  // An assertion and not an expectation, because the checks below index frames 0 to 3.
  ASSERT_EQ(frames.size(), 4u) << "begin, two chunks, finish; no status read without a model";
  EXPECT_EQ(frames[0].type, qiro::PKT_TYPE_OTA_BEGIN);
  qiro::OtaBeginRequest begin;
  ASSERT_TRUE(begin.ParseFromString(frames[0].payload));
  EXPECT_EQ(begin.total_size(), 1025u);
  EXPECT_EQ(begin.image_crc(), 0u);
  EXPECT_EQ(begin.slot_id(), 2u);

  EXPECT_EQ(frames[1].type, qiro::PKT_TYPE_OTA_CHUNK);
  // The chunk header is six bytes: a four-byte offset and a two-byte count, both lowest byte
  // first. Here the offset is 0 and the count 00 04, or 1024; in the next chunk they are 1024 and
  // 1.
  EXPECT_EQ(to_hex(frames[1].payload.substr(0, 6)), "00 00 00 00 00 04");
  EXPECT_EQ(frames[1].payload.substr(6), image.substr(0, 1024));
  EXPECT_EQ(to_hex(frames[2].payload.substr(0, 6)), "00 04 00 00 01 00");
  EXPECT_EQ(frames[2].payload.substr(6), image.substr(1024));
  EXPECT_EQ(frames[3].type, qiro::PKT_TYPE_OTA_FINISH);
  EXPECT_EQ(frames[3].payload, "");

  // The byte count moves on once a chunk has been answered, so it is 0 during the erase and 1024
  // after the first chunk. The percentages are the ones the script sends, 37 + 0 and 37 + 1, not
  // 1024 / 1025. The last two reports keep the full count.
  const std::vector<Progress> expected{
      {0, 1025, "Erasing flash slot..."},
      {1024, 1025, "37%"},
      {1025, 1025, "38%"},
      {1025, 1025, "Verifying GBL image..."},
      {1025, 1025, "Rebooting and installing firmware..."},
  };
  EXPECT_EQ(progress, expected);
}

// At 70000 bytes the offsets outgrow 16 bits, so the third byte is tested too: the chunk at 65700
// (0x100A4) must start with A4 00 01 00.
TEST(FirmwareTransfer, OffsetsAreLittleEndianAcrossManyChunks) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  const Bytes image = image_for(std::nullopt, 70000);
  const auto frames = run_transfer(peer, client, Script{},
                                   [&] { EXPECT_TRUE(client.flash_firmware(image, {}, 300)); });
  Bytes rebuilt;
  for (const Frame& f : frames) {
    if (f.type != qiro::PKT_TYPE_OTA_CHUNK) continue;
    // Three bytes are enough here, as no offset reaches 70000, well under 2^24.
    const std::size_t offset = static_cast<unsigned char>(f.payload[0]) |
                               static_cast<unsigned char>(f.payload[1]) << 8 |
                               static_cast<unsigned char>(f.payload[2]) << 16;
    const std::size_t count =
        static_cast<unsigned char>(f.payload[4]) | static_cast<unsigned char>(f.payload[5]) << 8;
    // The bytes gathered so far are the offset the next chunk must carry: 0, 300, 600 and so on. A
    // repeated, missing or swapped chunk fails here.
    ASSERT_EQ(offset, rebuilt.size()) << "chunks in order without gaps";
    ASSERT_EQ(count, f.payload.size() - 6);
    rebuilt += f.payload.substr(6);
  }
  EXPECT_EQ(rebuilt, image);
  // Rounds up: 233 full chunks cover 69900 bytes and one more carries the last 100, making 234,
  // plus the begin and finish frames.
  EXPECT_EQ(frames.size(), 2u + (70000 + 299) / 300);
}

// The 3000-byte image goes as chunks at 0, 1024 and 2048, so the storage error strikes after one
// chunk has been accepted. The offset is set for chunk errors and empty for the other stages.
TEST(FirmwareTransfer, StatusErrorsOfEachStage) {
  struct Case {
    const char* name;
    Script script;
    std::string message;
    std::string stage;
    int code;
    std::string name_of_code;
    std::optional<std::uint32_t> offset;
  };
  Script busy;
  busy.begin = qiro::OTA_BUSY;
  Script unnamed;
  unnamed.begin = 9;
  Script storage;
  storage.chunk_codes[1024] = qiro::OTA_STORAGE_ERR;
  Script verify;
  verify.finish = qiro::OTA_VERIFY_FAIL;
  Script ok_is_not_verified;
  // OTA_OK is success for begin and chunks but not for finish, where the client must insist on a
  // verified or rebooting status.
  ok_is_not_verified.finish = qiro::OTA_OK;
  const Case cases[] = {
      {"begin busy", busy, "OTA_BEGIN failed with status OTA_BUSY (1)", "BEGIN", 1, "OTA_BUSY",
       std::nullopt},
      {"begin unknown code", unnamed, "OTA_BEGIN failed with status OTA_STATUS_9 (9)", "BEGIN", 9,
       "OTA_STATUS_9", std::nullopt},
      {"second chunk", storage, "OTA_CHUNK at offset 1024 failed with status OTA_STORAGE_ERR (4)",
       "CHUNK", 4, "OTA_STORAGE_ERR", 1024},
      {"finish", verify, "OTA verification failed with status OTA_VERIFY_FAIL (3)", "FINISH", 3,
       "OTA_VERIFY_FAIL", std::nullopt},
      {"finish with OTA_OK", ok_is_not_verified, "OTA verification failed with status OTA_OK (0)",
       "FINISH", 0, "OTA_OK", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    BridgeClient client("127.0.0.1", peer.port(), 2.0);
    std::string message;
    run_transfer(peer, client, c.script, [&] {
      message = caught<qiro::OtaStatusError>(
          [&] { client.flash_firmware(image_for(std::nullopt, 3000)); },
          [&](const qiro::OtaStatusError& e) {
            // These checks run only if the error is thrown. If it is not, the message stays empty
            // and the comparison after the transfer fails instead.
            EXPECT_EQ(e.stage, c.stage);
            EXPECT_EQ(e.status_code, c.code);
            EXPECT_EQ(e.status_name(), c.name_of_code);
            EXPECT_EQ(e.offset, c.offset);
          });
    });
    EXPECT_EQ(message, c.message);
  }
}

TEST(FirmwareTransfer, NoAnswerInEachStageIsATimeoutError) {
  struct Case {
    const char* name;
    Script script;
    double client_timeout;
    std::string message;
    std::string stage;
    std::optional<std::uint32_t> offset;
  };
  Script begin;
  begin.drop_at = "BEGIN";
  Script chunk;
  chunk.drop_at = "CHUNK";
  // The third chunk of the 3000-byte image, so two chunks have been answered before the stream
  // closes.
  chunk.drop_offset = 2048;
  Script silent;
  silent.silent_chunks = true;
  Script finish;
  finish.drop_at = "FINISH";
  // Begin and finish wait at least 10 s, so there the unit closes the stream instead (which
  // ends the wait at once); a chunk waits the client timeout, so silence is tested there.
  const Case cases[] = {
      {"begin", begin, 2.0, "Target timed out responding to OTA_BEGIN", "BEGIN", std::nullopt},
      {"chunk, stream closed", chunk, 30.0,
       "Target timed out responding to OTA_CHUNK at offset 2048", "CHUNK", 2048},
      {"chunk, silent", silent, 0.3, "Target timed out responding to OTA_CHUNK at offset 0",
       "CHUNK", 0},
      {"finish", finish, 2.0, "Target timed out verifying image on OTA_FINISH", "FINISH",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    BridgeClient client("127.0.0.1", peer.port(), c.client_timeout);
    std::string message;
    run_transfer(peer, client, c.script, [&] {
      // Caught as a timeout error, which every handler of timeouts sees.
      message =
          caught<qiro::TimeoutError>([&] { client.flash_firmware(image_for(std::nullopt, 3000)); },
                                     [&](const qiro::TimeoutError& e) {
                                       // The handler catches the base type, so the cast shows that
                                       // the object thrown is the transfer's own error, with its
                                       // stage and offset.
                                       auto* ota = dynamic_cast<const qiro::OtaTimeoutError*>(&e);
                                       ASSERT_NE(ota, nullptr);
                                       EXPECT_EQ(ota->stage, c.stage);
                                       // Comparing optionals keeps offset 0 apart from no offset,
                                       // which matters for the silent case, where the very first
                                       // chunk times out.
                                       EXPECT_EQ(ota->offset, c.offset);
                                     });
    });
    EXPECT_EQ(message, c.message);
  }
}

// The table fixes the order of the test. A board name decides when the unit gives one; otherwise
// the OTA id does, with 90 standing for KEVA-MG24. If neither yields a model, or the unit does not
// answer, the transfer goes ahead.
TEST(FirmwareTransfer, ModelTest) {
  auto unit = [](std::string board, std::uint32_t ota_id) {
    qiro::StatusResponse st;
    st.set_board_name(board);
    st.set_ota_device_id(ota_id);
    return st;
  };
  struct Case {
    const char* name;
    std::optional<std::string> image_model;
    std::optional<qiro::StatusResponse> status;
    double client_timeout;
    // Whether the first frame must be a status request. With a DIY image or one without a product
    // id there is nothing to compare, so the client must start with BEGIN.
    bool status_read;
    std::string error;  // empty: the transfer succeeds
  };
  const Case cases[] = {
      {"board name differs", "KEVA-MG24", unit("KEVA-MG26", 93), 2.0, true,
       "Firmware image is for 'KEVA-MG24', but target device is 'KEVA-MG26' (OTA ID 93)"},
      {"board name matches", "KEVA-MG24", unit("KEVA-MG24", 93), 2.0, true, ""},
      {"model from the ota id", "KEVA-MG24", unit("", 90), 2.0, true, ""},
      {"model from the ota id differs", "Tovo26", unit("", 90), 2.0, true,
       "Firmware image is for 'Tovo26', but target device is 'KEVA-MG24' (OTA ID 90)"},
      {"comparison is case-sensitive", "keva-mg24", unit("KEVA-MG24", 0), 2.0, true,
       "Firmware image is for 'keva-mg24', but target device is 'KEVA-MG24' (OTA ID 0)"},
      {"no model known for the unit", "KEVA-MG24", unit("", 0), 2.0, true, ""},
      {"unit silent on the status request", "KEVA-MG24", std::nullopt, 0.3, true, ""},
      {"DIY image skips the test", "DIY", unit("KEVA-MG26", 93), 2.0, false, ""},
      {"image without a product id", std::nullopt, unit("KEVA-MG26", 93), 2.0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    BridgeClient client("127.0.0.1", peer.port(), c.client_timeout);
    Script script;
    script.status = c.status;
    std::string error;
    const auto frames = run_transfer(peer, client, script, [&] {
      error = caught<qiro::OtaModelMismatchError>(
          [&] { client.flash_firmware(image_for(c.image_model, 1500)); },
          [](const qiro::OtaModelMismatchError& e) { EXPECT_EQ(e.stage, "PRECHECK"); });
    });
    EXPECT_EQ(error, c.error);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type == qiro::PKT_TYPE_STATUS_REQ, c.status_read);
    // On a mismatch the client sends nothing after the status request, and serve returns once
    // run_transfer closes the client.
    const bool began = std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
      return f.type == qiro::PKT_TYPE_OTA_BEGIN;
    });
    EXPECT_EQ(began, c.error.empty()) << "a mismatch must stop before BEGIN";
  }
}

// The exception must pass through flash_firmware unchanged, with neither another chunk nor a
// finish frame sent after it.
TEST(FirmwareTransfer, ProgressCallbackErrorEndsTheTransfer) {
  RawPeer peer;
  BridgeClient client("127.0.0.1", peer.port(), 2.0);
  std::string error;
  const auto frames = run_transfer(peer, client, Script{}, [&] {
    error = caught<std::runtime_error>([&] {
      client.flash_firmware(image_for(std::nullopt, 3000),
                            [](std::uint64_t d, std::uint64_t, const std::string&) {
                              // The report for the erase has d = 0 and passes. The first one with
                              // 1024 comes after the first chunk's answer, before the second chunk
                              // goes out.
                              if (d == 1024) throw std::runtime_error("stop here");
                            });
    });
  });
  EXPECT_EQ(error, "stop here");
  EXPECT_EQ(frames.size(), 2u) << "begin and the first chunk only";
}

// The transfer's thread reads the connection itself while it waits for each chunk's answer:
// log lines that arrive meanwhile still reach the callback in order, a query from another
// thread still gets its answer, and once the transfer is over the reader thread reads again.
TEST(FirmwareTransfer, LogLinesAndOtherRequestsAreServedDuringAndAfterTheTransfer) {
  RawPeer peer;
  // Guards lines, since the callback may run on the transfer's thread or on the client's reader
  // thread. Both are declared before the client and so outlive it.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  BridgeClient client("127.0.0.1", peer.port(), 2.0, [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  });
  Script script;
  // Answers the two queries made by the test itself. The image carries no product id, so the
  // transfer does not ask for the status.
  script.status = qiro::StatusResponse();
  script.status->set_board_name("KEVA-MG24");
  script.log_before_chunk_answers = true;
  // Without this, serve would return at FINISH and the query made after the transfer would go
  // unanswered.
  script.serve_after_finish = true;
  std::future<std::optional<qiro::models::BridgeStatus>> asked;
  std::optional<qiro::models::BridgeStatus> after;
  const auto frames = run_transfer(peer, client, script, [&] {
    EXPECT_TRUE(client.flash_firmware(image_for(std::nullopt, 5 * 1024),
                                      [&](std::uint64_t done, std::uint64_t, const std::string&) {
                                        // True after the first of five chunks, so the query starts
                                        // with four still to go. The callback must not wait for
                                        // the result, because it would hold up the thread that
                                        // reads the connection; valid() keeps the query to a
                                        // single launch.
                                        if (done == 1024 && !asked.valid()) {
                                          asked = std::async(std::launch::async,
                                                             [&] { return client.get_status(); });
                                        }
                                      }));
    // Calling get() on a future without a task is undefined. A failure here leaves just the
    // lambda, and the check on `after` below then ends the test.
    ASSERT_TRUE(asked.valid());
    const auto during = asked.get();
    ASSERT_TRUE(during.has_value()) << "a query asked during the transfer is answered";
    EXPECT_EQ(during->board_name, "KEVA-MG24");
    // From a thread other than the transfer's, which only the reader thread serves.
    after = std::async(std::launch::async, [&] { return client.get_status(); }).get();
  });
  ASSERT_TRUE(after.has_value()) << "the reader thread reads again after the transfer";
  EXPECT_EQ(after->board_name, "KEVA-MG24");
  // The next chunk is not sent until the previous one is answered, and each log line precedes its
  // answer, so this order is fixed.
  const std::vector<std::string> expected{"chunk at 0", "chunk at 1024", "chunk at 2048",
                                          "chunk at 3072", "chunk at 4096"};
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, expected);
  // One query during the transfer and one after it; a third would mean that the transfer had read
  // the status for an image without a product id.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const Frame& f) { return f.type == qiro::PKT_TYPE_STATUS_REQ; }),
            2);
}

}  // namespace
