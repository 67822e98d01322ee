// BridgeClient: one management connection to one unit (TCP, framed messages), with its
// background reader, request/response matching, every management command and the firmware
// transfer. The client module also offers the firmware catalogue functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/constants.hpp"
#include "qiro/exceptions.hpp"
#include "qiro/firmware_catalog.hpp"
#include "qiro/frames.hpp"
#include "qiro/models.hpp"
#include "qiro/proto/qiro_management.pb.h"

namespace qiro {

// Receives one log line pushed by the unit. Runs on the reader thread (during a firmware
// transfer on the transfer's thread); must not throw and must return promptly (no response
// is filed while it runs).
using LogCallback = std::function<void(const std::string&)>;

// Firmware-transfer progress: (bytes done, total bytes, text). Runs on the transfer's thread.
using ProgressCallback =
    std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

// Wall-clock seconds (with fraction). Stamps received frames and ages them.
using WallClock = std::function<double()>;

// ---- Connection constants --------------------------------------------------------------
inline constexpr double DEFAULT_CLIENT_TIMEOUT = 3.0;
inline constexpr double SOCKET_IO_TIMEOUT = 0.5;  // every send and receive after the connect
inline constexpr std::size_t RECV_CHUNK_SIZE = 512;
// Bounds of the received replies not yet claimed, and of the requests that gave up whose
// replies are still expected (an entry exactly PENDING_MAX_AGE old stays).
inline constexpr double PENDING_MAX_AGE = 10.0;
inline constexpr std::size_t PENDING_MAX_COUNT = 64;
inline constexpr double WAIT_SLICE = 0.2;
inline constexpr double READER_JOIN_TIMEOUT = 1.0;
inline constexpr double COMMAND_ACK_TIMEOUT = 3.0;
inline constexpr double OTA_MIN_STAGE_TIMEOUT = 10.0;  // BEGIN and FINISH wait at least this
inline constexpr std::uint32_t GBL_TAG_APPLICATION = 0xF40A0AF4;
// A unit's log line is a few hundred bytes; one longer than this is cut as it is received
// (its start kept, the cut marked), so a flood of frame-sized lines cannot swell every
// copy of it downstream.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 4096;
// Lines kept for a callback not yet installed; older ones are dropped.
inline constexpr std::size_t MAX_BUFFERED_LOG_LINES = 1000;

// A received frame not yet claimed by a request.
struct PendingResponse {
  int pkt_type = 0;
  Bytes payload;
  double received_at = 0.0;  // wall-clock seconds when the reader filed it
};

// The product identifier in a GBL image's application tag (the model the image was built
// for), or nothing when the image carries none. Never throws.
std::optional<std::string> extract_gbl_product_id(std::string_view gbl_data);

// What a file chosen as firmware holds, as far as the transfer and the unit tell: nothing, a
// web page saved in place of the image, data whose tag walk finds no application tag (a unit
// cannot tell what it is for and refuses it), or a GBL image with the product identifier of
// its application tag (nothing when the tag names none).
struct GblImageInfo {
  enum class Kind { empty, html_page, no_application_tag, gbl };
  Kind kind;
  std::optional<std::string> product_id;
};
GblImageInfo inspect_gbl_image(std::string_view data);

// The model a unit's firmware must be built for: its board name, else the model of its OTA
// device id, else nothing (there is nothing to compare an image with).
std::optional<std::string> unit_firmware_model(const models::BridgeStatus& status);

// Why the transfer's model test refuses an image built for `product_id` on the unit with this
// status ("Firmware image is for ..."), or nothing when the image fits: "DIY" fits every unit,
// and so does any image on a unit that names no model.
std::optional<std::string> firmware_model_mismatch(const std::string& product_id,
                                                   const models::BridgeStatus& status);

// Throws InvalidValueError "Firmware image larger than 4 GiB" for an image whose size does
// not fit the transfer's 32 bits; callers that read an image test its size first.
void check_firmware_image_size(std::uint64_t size);

class BridgeClient {
 public:
  // Scoped use: connects on entry when no socket is held; closes when it leaves the scope,
  // normally or by an error. Obtained from BridgeClient::enter().
  class Scope {
   public:
    explicit Scope(BridgeClient& client) : client_(&client) {}
    Scope(Scope&& other) noexcept : client_(other.client_) { other.client_ = nullptr; }
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope() {
      if (client_ != nullptr) client_->close();
    }
    BridgeClient& operator*() const { return *client_; }
    BridgeClient* operator->() const { return client_; }

   private:
    BridgeClient* client_;
  };

  // Stores the arguments; touches no network. `clock` stamps and ages received frames
  // (wall clock by default; tests inject their own).
  explicit BridgeClient(std::string host, int port = DEFAULT_MGMT_PORT,
                        double timeout = DEFAULT_CLIENT_TIMEOUT, LogCallback log_callback = {},
                        WallClock clock = {});
  // Closes the connection.
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  const std::string host;
  const int port;
  const double timeout;

  // ---- Connection --------------------------------------------------------------------
  // Opens the connection and starts the reader; nothing when already connected and running.
  // Throws std::system_error for a failed connect, InvalidValueError for a port outside
  // 0..65535, a host with a NUL character or a timeout that is not a positive finite number
  // (before any attempt).
  void connect();
  // Ends the connection; never throws; any number of times, from any thread. Waits at most
  // READER_JOIN_TIMEOUT for the reader and a log line it is delivering; after it returns no
  // log callback runs for the connection it ended (unless close was called from inside that
  // callback, or the callback blocked past the bound).
  void close() noexcept;
  [[nodiscard]] Scope enter();
  // Closes the connection for good: from now on connect() throws and a command sends nothing
  // and gets no answer, instead of reconnecting. For an owner that has let the unit go while
  // others (a worker) may still hold the client.
  void retire() noexcept;

  // How many reader threads of any client in this process are running now: a reader left
  // behind by close (its join bound passed) counts until it has ended. For diagnostics, and
  // for tests that prove no reader outlives its client.
  static std::size_t running_readers() noexcept;

  // True while a socket is held and its reader runs.
  bool is_connected() const;
  // True while a socket is held (also after the unit closed the stream).
  bool has_socket() const;

  // Installs (or, with an empty function, removes) the log callback and hands the lines
  // buffered meanwhile (the newest MAX_BUFFERED_LOG_LINES) to it, in arrival order, on this
  // thread.
  void set_log_callback(LogCallback cb);

  // Sends one frame; with expected_resp, waits up to `timeout` (default: the client's) for
  // the payload of the reply of that type to this request. Nothing means no answer came; it
  // is not an error. A unit answers in request order, so each reply of a type goes to the
  // oldest request of that type not yet answered; the reply of a request that gave up is
  // dropped when it comes (within PENDING_MAX_AGE of giving up), and a frame that arrived
  // before the request was sent never answers it.
  // Reconnects first when the connection is not running (its errors reach the caller).
  std::optional<Bytes> send_cmd(unsigned pkt_type, std::string_view payload = {},
                                std::optional<unsigned> expected_resp = std::nullopt,
                                std::optional<double> timeout = std::nullopt);

  // Sends PKT_TYPE_BOOT_PING and waits for nothing; true even when the send failed.
  bool ping();

  // ---- Queries (nothing when the unit does not answer) -------------------------------
  std::optional<models::BridgeStatus> get_status();
  std::optional<models::BridgeTelemetry> get_telemetry(bool reset_watermarks = false);
  std::optional<models::BridgeNvmConfig> get_config();

  // ---- Configuration and actions (true, or a typed error) ----------------------------
  bool configure_target(int mode, std::optional<std::string> target_ip = std::nullopt,
                        std::uint32_t target_port = DEFAULT_MGMT_PORT,
                        std::uint32_t peer_node_id = 0);
  bool set_config(int mode = MODE_CLIENT, std::optional<std::string> target_ip = std::nullopt,
                  std::uint32_t target_port = DEFAULT_MGMT_PORT, std::uint32_t peer_node_id = 0,
                  bool auto_discover = false);
  bool set_role(int role);
  bool set_tx_power(std::int32_t power_dbm);
  bool set_network_config(int ip_mode, std::optional<std::string> ip = std::nullopt,
                          std::optional<std::string> netmask = std::nullopt,
                          std::optional<std::string> gateway = std::nullopt,
                          std::optional<std::string> dns = std::nullopt, bool tls_enabled = false,
                          bool auth_enabled = false, bool rawmac_enabled = false,
                          std::optional<std::string> hostname = std::nullopt);
  bool set_hostname(const std::string& hostname);
  bool network_steer();
  bool network_leave();
  bool reset_target();
  bool reset_nvram(double timeout = 10.0);
  bool restart(double timeout = 5.0);

  // Actions passed on to the tunnel peer; return the peer's dotted address.
  std::string steer_peer();
  std::string reset_peer_nvram();

  // ---- Diagnostics (no answer is a QiroError) ----------------------------------------
  std::vector<BeaconInfo> scan_beacons(std::uint32_t channel_mask = 0,
                                       std::uint32_t duration_exponent = 3,
                                       std::uint32_t max_beacons = 8,
                                       std::uint32_t expected_pan_id = 0, double timeout = 6.0);
  GpioDiagResponse diagnose_gpio(bool read_button = true, bool reset_button_latch = false,
                                 std::uint32_t set_led_mask = 0xFFFFFFFFu, double timeout = 3.0);

  // ---- Firmware transfer -------------------------------------------------------------
  // Streams a GBL image into the unit's slot (begin, stop-and-wait chunks, finish) and
  // returns true once the unit verified it. Throws the Ota* errors of exceptions.hpp;
  // chunk_size must be 1..MAX_MGMT_PAYLOAD_LEN-6 and the image must fit 32 bits
  // (InvalidValueError otherwise, before anything is sent).
  bool flash_firmware(std::string_view gbl_data, const ProgressCallback& progress_cb = {},
                      std::size_t chunk_size = DEFAULT_OTA_CHUNK_SIZE, std::uint32_t slot_id = 0);

  struct Core;  // state shared with the reader threads (defined in client.cpp)

 private:
  // While it lives, the thread that made it reads the connection itself whenever it waits
  // for an answer, and the reader thread sleeps: a stop-and-wait exchange then needs no
  // hand-over between threads per answer. Log lines that arrive meanwhile are delivered on
  // that thread. Nothing when another thread holds the reading already.
  class ReadingLoan {
   public:
    explicit ReadingLoan(BridgeClient& client);
    ~ReadingLoan();
    ReadingLoan(const ReadingLoan&) = delete;
    ReadingLoan& operator=(const ReadingLoan&) = delete;

   private:
    Core* core_;
    bool held_ = false;
  };

  // Sends an acknowledged command; throws QiroError(no_answer_text) without an answer.
  // With check_status, the reply's status_code must be STATUS_OK, else
  // QiroError(rejected_prefix + " (status N)").
  void acknowledged(unsigned pkt_type, const std::string& payload, double wait,
                    const std::string& no_answer_text, bool check_status,
                    const std::string& rejected_prefix = {});
  std::string peer_action(unsigned pkt_type, int action, const std::string& what);

  std::shared_ptr<Core> core_;
};

}  // namespace qiro
