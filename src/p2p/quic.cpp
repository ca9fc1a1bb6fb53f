// The QUIC engine over the system's QUIC library (0.12 API) with GnuTLS. Every call into
// those libraries lives in this file.
#include "p2p/quic.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/error.hpp"

// GnuTLS would otherwise initialise itself in a library constructor, in every process, parsing
// its ASN.1 tables before main: `qb` starts on every agent prompt and most commands never make a
// connection. It is initialised on first use instead (tls_ready).
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace qb::p2p::detail {

// Held on the heap by QuicConn, so the address given to the TLS session stays fixed.
// client_hello_hook() casts that session pointer back to ConnRef, which works only while `ref` is
// the first member.
struct ConnRef {
  ngtcp2_crypto_conn_ref ref{};  // first: the TLS session points here
  // A server's names when more than the TLS library takes at once; the client's hello picks.
  std::vector<std::string> served;
};

namespace {

// TLS 1.3 alone is left on, since QUIC has no use for older versions, and the compatibility mode
// is off because QUIC forbids it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
// Limit on a stream's queued output, counted from the last acknowledged byte, so bytes already
// sent but not yet acknowledged take up room too.
constexpr size_t kStreamSendBuffer = 4 * 1024 * 1024;
// Received data is kept in chunks of this size; up to kSpareInChunks read-out ones are kept for
// reuse (2 MiB).
constexpr size_t kInChunkBytes = 64 * 1024;
constexpr size_t kSpareInChunks = 32;

// GnuTLS reports errors as negative numbers; zero and positive results pass. On an error this
// throws through fail(), so callers must have their handles in a place that gets cleaned up.
void check_tls(int rv, const char* what) {
  if (rv < 0) fail("{}: {}", what, gnutls_strerror(rv));
}

// Initialises GnuTLS once per process; every path into it passes here first.
void tls_ready() {
  // If the start-up throws, call_once leaves the flag unset and the next caller tries again.
  static std::once_flag once;
  std::call_once(once, [] { check_tls(gnutls_global_init(), "starting TLS"); });
}

// The key holds raw bytes, zeros included, which is why the length is passed along instead of
// relying on a terminator.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// Our ids have exactly kCidLen bytes. datagram_cid() depends on that, because short-header packets
// do not carry the length of the id.
ngtcp2_cid random_cid() {
  tls_ready();
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLen);
  return cid;
}

// The 256 codes from NGTCP2_CRYPTO_ERROR on carry a TLS alert in their low byte: with that base at
// 0x100, code 0x128 is alert 40. Codes without a name here are printed in hexadecimal.
std::string describe_transport_code(uint64_t code) {
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
    auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    return fmt::format("TLS alert {} ({})", static_cast<unsigned>(alert), name ? name : "unknown");
  }
  switch (code) {
    case NGTCP2_NO_ERROR: return "no error";
    case NGTCP2_INTERNAL_ERROR: return "internal error";
    case NGTCP2_CONNECTION_REFUSED: return "connection refused";
    case NGTCP2_FLOW_CONTROL_ERROR: return "flow control error";
    case NGTCP2_STREAM_LIMIT_ERROR: return "stream limit error";
    case NGTCP2_PROTOCOL_VIOLATION: return "protocol violation";
    case NGTCP2_TRANSPORT_PARAMETER_ERROR: return "transport parameter error";
    default: return fmt::format("transport error {:#x}", code);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

NetAddr NetAddr::from(const boost::asio::ip::udp::endpoint& ep) {
  NetAddr out;
  out.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&out.storage, ep.data(), ep.size());
  return out;
}

boost::asio::ip::udp::endpoint NetAddr::to_endpoint() const {
  boost::asio::ip::udp::endpoint ep;
  // The copied socket address brings its family with it, so one path serves IPv4 and IPv6 alike.
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

// The length is compared first, so an IPv4 address is not matched against the front of an IPv6
// one. Port and, for IPv6, scope are part of the compared bytes.
bool NetAddr::operator==(const NetAddr& other) const {
  return len == other.len && std::memcmp(&storage, &other.storage, len) == 0;
}

// Monotonic time does not jump when the wall clock is set. Every `now` passed to a connection must
// come from this clock, since connect() and accept() start the library's timers with it. 5 s and
// 250 ns give 5000000250.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// An application close with code 7 and reason "bye" reads "closed by peer: 7 (bye)". For a
// transport error the code is not printed, because on_liberr() has already put its description
// into the reason.
std::string CloseInfo::text() const {
  std::string why = reason.empty() ? "" : fmt::format(" ({})", reason);
  switch (kind) {
    case Kind::LocallyClosed: return fmt::format("closed locally: {}{}", code, why);
    case Kind::ApplicationClosed: return fmt::format("closed by peer: {}{}", code, why);
    case Kind::TransportError: return fmt::format("connection aborted by peer: {}", reason);
    case Kind::TimedOut: return reason.empty() ? "timed out" : reason;
    case Kind::Reset: return "connection reset";
    case Kind::LocalError: break;
  }
  return reason;
}

// ---------------------------------------------------------------------------------------------

TlsIdentity::TlsIdentity(const SecretKey& key) {
  // Builds a self-signed certificate around the endpoint key. The handles start as null so that
  // the catch block can tell which of them exist.
  tls_ready();
  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  try {
    check_tls(gnutls_x509_privkey_init(&priv), "creating a TLS key");
    // Local copies, because the datum type takes pointers to mutable bytes while the key only
    // gives out constant ones.
    auto pub = key.public_key().bytes;
    auto seed = key.to_bytes();
    gnutls_datum_t x{pub.data(), 32};
    gnutls_datum_t k{seed.data(), 32};
    // Ed25519 public keys have a single coordinate, so the place of the second one stays null.
    check_tls(gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
              "loading the endpoint key");
    sodium_memzero(seed.data(), seed.size());
    check_tls(gnutls_x509_crt_init(&crt), "creating a certificate");
    uint8_t serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // Clears the sign bit, as a certificate serial number must be positive: a first byte of 0xf3
    // becomes 0x73.
    serial[0] &= 0x7f;
    time_t now = time(nullptr);
    check_tls(gnutls_x509_crt_set_version(crt, 3), "certificate version");
    check_tls(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "certificate serial");
    // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly
    // behind. verify() below does not look at dates, so they matter only to peers that do.
    check_tls(gnutls_x509_crt_set_activation_time(crt, now - 3600), "certificate start");
    check_tls(gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 86400), "certificate end");
    std::string cn = key.public_key().to_string();
    check_tls(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()),
              "certificate name");
    // Key, name and extensions must all be in place before the signing below, which covers them.
    check_tls(gnutls_x509_crt_set_key(crt, priv), "certificate key");
    check_tls(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "certificate constraints");
    check_tls(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "certificate usage");
    // The certificate is passed as its own issuer, which makes it self-signed. The digest is left
    // to the library, since Ed25519 fixes its own.
    check_tls(gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_UNKNOWN, 0), "signing the certificate");
    check_tls(gnutls_certificate_allocate_credentials(&cred), "TLS credentials");
    check_tls(gnutls_certificate_set_x509_key(cred, &crt, 1, priv), "TLS credentials");
  } catch (...) {
    // A constructor that throws gets no destructor call, so whatever was created has to be freed
    // here.
    if (crt) gnutls_x509_crt_deinit(crt);
    if (priv) gnutls_x509_privkey_deinit(priv);
    if (cred) gnutls_certificate_free_credentials(cred);
    throw;
  }
  // The credentials keep what they need of the certificate and key, so both handles can go now.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(priv);
  cred_ = cred;
}

// TLS sessions refer to these credentials without copying them, so a TlsIdentity must outlive
// every connection made with it.
TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// ---------------------------------------------------------------------------------------------

struct QuicConn::Callbacks {
  // The pointer is the one handed over at creation, so a QuicConn must keep its address for life;
  // connect() and accept() therefore build it behind a unique_ptr.
  static QuicConn* self(void* user_data) { return static_cast<QuicConn*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

  // Works only once init_session() has set the session pointer, which is its last step.
  static QuicConn* from_session(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return self(ref->user_data);
  }

  // The peer must show an Ed25519 certificate; when we know whom we expect, it must be that key.
  static int verify(gnutls_session_t s) {
    // Chain, dates and names are not examined: the key alone is the identity. Each refusal leaves
    // its reason in tls_refusal_, which on_liberr() prefers over the bare alert text when the
    // handshake fails.
    QuicConn* c = from_session(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0 || gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
      c->tls_refusal_ = "peer presented no certificate";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    gnutls_pubkey_t pk = nullptr;
    gnutls_pubkey_init(&pk);
    int rv = gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0);
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};  // GnuTLS allocates it with malloc (its gnutls_free is free)
    // The algorithm is checked before the export; another kind of key is turned into an error so
    // that both cases share the refusal below.
    if (rv >= 0 && gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
      rv = gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0);
    } else {
      rv = -1;
    }
    gnutls_pubkey_deinit(pk);
    if (rv < 0 || curve != GNUTLS_ECC_CURVE_ED25519 || x.size != 32) {
      // Null when nothing was exported, which free() accepts.
      std::free(x.data);
      c->tls_refusal_ = "peer's certificate does not carry an Ed25519 key";
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    EndpointId got;
    std::memcpy(got.bytes.data(), x.data, 32);
    std::free(x.data);
    // connect() always sets an expected key. accept() may leave it empty, and then any Ed25519 key
    // gets through and the caller learns it from peer_.
    if (c->expected_ && sodium_memcmp(got.bytes.data(), c->expected_->bytes.data(), 32) != 0) {
      c->tls_refusal_ = fmt::format("peer presented key {} instead of {}", got.fmt_short(), c->expected_->fmt_short());
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Set only on success; handshake_completed() takes an empty peer_ as proof that no certificate
    // was checked.
    c->peer_ = got;
    return 0;
  }

  // A client that sends no protocol name at all would otherwise be let through. Before the hello
  // is processed, a server serving more names than the library takes at once (8) offers those of
  // them the client asks for.
  static int client_hello_hook(gnutls_session_t s, unsigned, unsigned when, unsigned, const gnutls_datum_t* msg) {
    // The hook runs both before and after the hello is processed. The names have to be installed
    // in the first run, because the library selects the protocol while processing the hello.
    if (when == GNUTLS_HOOK_PRE) {
      auto* ref = reinterpret_cast<ConnRef*>(gnutls_session_get_ptr(s));
      if (ref && !ref->served.empty() && msg) offer_asked_names(s, *ref, *msg);
      return 0;
    }
    gnutls_datum_t proto;
    // In the second run the selection is done, so having no protocol here ends the handshake.
    if (gnutls_alpn_get_selected_protocol(s, &proto) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
  }

  // Offers the overlap of the served names and those in the hello. A server with ten names and a
  // client asking for "b" and "x", of which only "b" is served, ends up offering just "b".
  static void offer_asked_names(gnutls_session_t s, const ConnRef& ref, const gnutls_datum_t& hello) {
    std::vector<std::string> asked;
    // The library takes a plain function pointer, so the lambda captures nothing and gets the
    // result list through `ctx`.
    auto each_extension = [](void* ctx, unsigned id, const unsigned char* data, unsigned size) -> int {
      constexpr unsigned kAlpnExtension = 16;
      if (id != kAlpnExtension || size < 2) return 0;
      auto* names = static_cast<std::vector<std::string>*>(ctx);
      // The first two bytes give the list's length, high byte first, capped by what is really
      // there. For 00 03 02 68 33 the end is min(5, 2 + 3) = 5, the name length at index 2 is 2,
      // and the name is "h3".
      size_t end = std::min<size_t>(size, 2 + ((size_t(data[0]) << 8) | data[1]));
      for (size_t i = 2; i < end;) {
        size_t n = data[i++];
        // A name that would run past the end stops the reading; the names before it are kept.
        if (i + n > end) break;
        names->emplace_back(reinterpret_cast<const char*>(data + i), n);
        i += n;
      }
      return 0;
    };
    gnutls_ext_raw_parse(&asked, each_extension, &hello, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    std::vector<gnutls_datum_t> offer;
    // Going through the served names keeps the server's order of preference, and the cap of 8
    // keeps the call below within the library's limit.
    for (const auto& name : ref.served)
      if (std::find(asked.begin(), asked.end(), name) != asked.end() && offer.size() < 8)
        offer.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                         static_cast<unsigned>(name.size())});
    // Without a common name nothing is set, so no protocol gets selected and the hook's second run
    // refuses the client.
    if (!offer.empty())
      gnutls_alpn_set_protocols(s, offer.data(), static_cast<unsigned>(offer.size()), GNUTLS_ALPN_MANDATORY);
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  // The library calls this when it wants another id for the peer to address us by. The id is
  // registered at once, because datagrams carrying it must be routed to this connection.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    // The token must be unpredictable, since whoever knows it can make the peer drop the
    // connection with a stateless reset.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    self(ud)->add_cid(cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    QuicConn* c = self(ud);
    std::string key = cid_key(cid->data, cid->datalen);
    auto it = std::find(c->cids_.begin(), c->cids_.end(), key);
    // Only ids still on the list are reported as removed, so the destructor does not report the
    // same one again.
    if (it != c->cids_.end()) {
      c->cids_.erase(it);
      if (c->hooks_.remove_cid) c->hooks_.remove_cid(key);
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    QuicConn* c = self(ud);
    gnutls_datum_t proto;
    if (gnutls_alpn_get_selected_protocol(c->session_, &proto) == 0) {
      c->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    if (!c->peer_) return NGTCP2_ERR_CALLBACK_FAILURE;  // verify() never ran: no certificate
    // For a server, completing the handshake also confirms it. A client waits for
    // handshake_confirmed(), because migrate() depends on established_ and QUIC allows no
    // migration before confirmation.
    if (c->server_) c->established_ = true;
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    QuicConn* c = self(ud);
    if (!c->server_) c->established_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, int64_t sid, void* ud) {
    QuicConn* c = self(ud);
    // One-way streams are not tracked; params() grants the peer none.
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    // Creates the entry before any data comes in, so input is buffered even while the id still
    // waits in incoming_.
    c->streams_[sid];
    if (!ngtcp2_conn_is_local_stream(conn, sid)) c->incoming_.push_back(sid);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
    QuicConn* c = self(ud);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end() || it->second.released) {
      // Nobody will read this: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    Stream& st = it->second;
    // A packet is not split over chunks: with 65,000 of 65,536 bytes used, a 1,200-byte packet
    // starts a new chunk and the last 536 bytes stay unused.
    if (len > 0) {
      // Append into the last chunk while it has room: one allocation per 64 KiB, not per packet.
      if (st.in.empty() || st.in.back().capacity() - st.in.back().size() < len) st.in.push_back(c->new_in_chunk(len));
      st.in.back().insert(st.in.back().end(), data, data + len);
      // No credit is returned here. That happens in stream_read(), so a slow reader holds the peer
      // back instead of letting the buffer grow.
      st.in_len += len;
    }
    // The end can come with a packet that has no data, hence outside the length check.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.in_fin = true;
    c->note_input_change(sid);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
    QuicConn* c = self(ud);
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    Stream& st = it->second;
    // The maximum keeps the mark from moving back, for instance after stream_reset_lent() has
    // pushed it to the end of the output.
    st.out_acked = std::max(st.out_acked, offset + len);
    // A chunk goes only when all of it is acknowledged, as the library may resend from any other
    // part. With chunks of 1000 and 500 bytes, an acknowledgement up to 1200 drops the first; the
    // second stays until 1500.
    while (!st.out.empty() && st.out_base + st.out.front().len <= st.out_acked) {
      st.out_base += st.out.front().len;
      st.out.pop_front();
    }
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
    QuicConn* c = self(ud);
    auto it = c->streams_.find(sid);
    // Makes the stream eligible again for the picking in flush(), which had set the mark.
    if (it != c->streams_.end()) it->second.blocked = false;
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
    QuicConn* c = self(ud);
    // The peer gets a new stream slot for each of its streams that closes. This comes before the
    // lookup so that the slot is returned even when no entry exists.
    if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    auto it = c->streams_.find(sid);
    if (it == c->streams_.end()) return 0;
    Stream& st = it->second;
    // The entry outlives the close, so input that has arrived can still be read until the caller
    // releases the stream.
    st.closed = true;
    st.out.clear();  // the library holds no more references into it
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      // The code counts as a reset only when the peer's end had not arrived, and as a stop only
      // when our data and end were not fully through. Earlier codes are kept.
      if (!st.in_fin && !st.reset) st.reset = code;
      if (!(st.fin_sent && st.out_acked >= st.out_end) && !st.stopped) st.stopped = code;
      c->note_input_change(sid);
    }
    // Has to come last, because it may erase the entry that `st` refers to.
    c->maybe_erase(sid);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
    QuicConn* c = self(ud);
    auto it = c->streams_.find(sid);
    // Keeps the first code only. Input received before the reset stays in the queue and remains
    // readable.
    if (it != c->streams_.end() && !it->second.reset) {
      it->second.reset = code;
      c->note_input_change(sid);
    }
    return 0;
  }

  static int path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res, void* ud) {
    QuicConn* c = self(ud);
    // Only the first result after migrate() counts; validations that were not asked for there
    // leave the outcome alone.
    if (c->path_result_ == PathResult::Pending) {
      c->path_result_ = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? PathResult::Succeeded : PathResult::Failed;
    }
    return 0;
  }

  // The two sides differ only in how the first packets are handled. The library's own helpers do
  // the cryptography, while the local functions keep ids, streams and state up to date.
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.path_validation = path_validation;
    return cb;
  }

  static void settings(ngtcp2_settings& s, const ConnSettings& cfg, uint64_t now) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now;
    s.handshake_timeout = cfg.handshake_timeout_ns;
    // Upper bounds up to which the library may widen the receive windows; they start at the
    // smaller values set in params().
    s.max_window = 24 * 1024 * 1024;
    s.max_stream_window = 16 * 1024 * 1024;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.ack_thresh = 8;  // fewer acknowledgement-only packets on bulk transfers
    if (cfg.max_datagram > kMaxDatagram) {
      // The path's size is known, so nothing is left to discover, and packets need not start at
      // the size every path takes: the library then builds them as large as the buffer it is
      // given, the peer's limit and this allow, and flush() gives the first path's size to that
      // path only.
      s.max_tx_udp_payload_size = cfg.max_datagram;
      s.no_tx_udp_payload_size_shaping = 1;
      s.no_pmtud = 1;
    }
  }

  // What we allow the peer: at first 4 MiB of unread data on the connection, 1 MiB on each stream
  // and 64 open two-way streams. stream_read() and stream_close() extend these as room is freed.
  static void params(ngtcp2_transport_params& p, const ConnSettings& cfg) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_data = 4 * 1024 * 1024;
    p.initial_max_stream_data_bidi_local = 1024 * 1024;
    p.initial_max_stream_data_bidi_remote = 1024 * 1024;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_streams_bidi = 64;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = cfg.idle_timeout_ns;
    p.active_connection_id_limit = 4;
  }
};

// Needs server_ to be set beforehand. It ends by linking the session to this connection, which
// every TLS callback relies on.
void QuicConn::init_session(const TlsIdentity& tls, const std::vector<std::string>& alpns) {
  gnutls_session_t s = nullptr;
  // QUIC does not use TLS's end-of-early-data message, so the session is told to leave it out.
  check_tls(gnutls_init(&s, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                                GNUTLS_NO_END_OF_EARLY_DATA),
            "creating a TLS session");
  // Stored at once, so that the destructor frees the session if a later step throws.
  session_ = s;
  const char* errpos = nullptr;
  check_tls(gnutls_priority_set_direct(s, kPriority, &errpos), "TLS priorities");
  check_tls(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls.credentials()), "TLS credentials");
  // Both sides identify themselves by certificate, and a client sends one only when the server
  // asks for it.
  if (server_) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, Callbacks::verify);
  std::vector<gnutls_datum_t> protos;
  for (const auto& name : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                      static_cast<unsigned>(name.size())});
  }
  // The TLS library takes at most 8 names; a server serving more sets them per client hello.
  constexpr size_t kLibraryNameLimit = 8;
  // A server with 8 names sets them all here; with 9 it sets none, and offer_asked_names() chooses
  // once the hello is in. A client's list is passed in one go whatever its length.
  const bool per_hello = server_ && protos.size() > kLibraryNameLimit;
  if (!protos.empty() && !per_hello) {
    check_tls(gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                        GNUTLS_ALPN_MANDATORY),
              "protocol names");
  }
  if (server_) {
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_BOTH,
                                       Callbacks::client_hello_hook);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) fail("configuring the TLS session failed");
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) fail("configuring the TLS session failed");
  }
  // Must exist before the handshake begins, since the library's TLS glue gets from the session to
  // the QUIC connection through it.
  ref_ = std::make_unique<ConnRef>();
  if (per_hello) ref_->served = alpns;
  ref_->ref.get_conn = Callbacks::get_conn;
  ref_->ref.user_data = this;
  gnutls_session_set_ptr(s, &ref_->ref);
}

// Only prepares the connection. Nothing is sent until the caller runs flush(), which writes the
// first handshake packet. Failures throw.
std::unique_ptr<QuicConn> QuicConn::connect(const TlsIdentity& tls, ConnHooks hooks, const NetAddr& local,
                                            const NetAddr& remote, const EndpointId& expected,
                                            const std::vector<std::string>& alpns, const ConnSettings& cfg) {
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->hooks_ = std::move(hooks);
  c->server_ = false;
  c->expected_ = expected;
  c->local_ = local;
  c->first_remote_ = remote;
  // The limit is raised to kMaxDatagram when the configuration asks for less, so that size is the
  // least a connection works with.
  c->max_datagram_ = std::max(cfg.max_datagram, kMaxDatagram);
  c->init_session(tls, alpns);
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local.storage)), local.len},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote.storage)), remote.len},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks::make(false);
  ngtcp2_settings s;
  uint64_t now = now_ns();
  Callbacks::settings(s, cfg, now);
  ngtcp2_transport_params p;
  Callbacks::params(p, cfg);
  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get()) != 0) {
    fail("creating a QUIC connection failed");
  }
  // Has to happen before the first packet is read or written, because the handshake callbacks get
  // the TLS session from here.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  if (cfg.keep_alive_ns) ngtcp2_conn_set_keep_alive_timeout(c->conn_, cfg.keep_alive_ns);
  c->add_cid(cid_key(scid.data, scid.datalen));
  c->last_now_ = now;
  return c;
}

// Returns null when the datagram cannot start a connection or the library refuses to create one;
// TLS set-up errors throw. Only the header is read here, so the same datagram still has to go
// through feed().
std::unique_ptr<QuicConn> QuicConn::accept(const TlsIdentity& tls, ConnHooks hooks, const NetAddr& local,
                                           const NetAddr& remote, std::span<const uint8_t> datagram,
                                           const std::vector<std::string>& alpns,
                                           const std::optional<EndpointId>& expected, const ConnSettings& cfg) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return nullptr;
  std::unique_ptr<QuicConn> c(new QuicConn());
  c->hooks_ = std::move(hooks);
  c->server_ = true;
  c->expected_ = expected;
  c->local_ = local;
  c->first_remote_ = remote;
  c->max_datagram_ = std::max(cfg.max_datagram, kMaxDatagram);
  c->init_session(tls, alpns);
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local.storage)), local.len},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote.storage)), remote.len},
                   nullptr};
  ngtcp2_callbacks cb = Callbacks::make(true);
  ngtcp2_settings s;
  uint64_t now = now_ns();
  Callbacks::settings(s, cfg, now);
  ngtcp2_transport_params p;
  Callbacks::params(p, cfg);
  // The server must repeat this id in its transport parameters. The client compares it with the
  // one it chose and gives up on a mismatch.
  p.original_dcid = hd.dcid;
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  if (cfg.keep_alive_ns) ngtcp2_conn_set_keep_alive_timeout(c->conn_, cfg.keep_alive_ns);
  c->add_cid(cid_key(scid.data, scid.datalen));
  // The client keeps addressing its own made-up id until it has seen ours, so both must lead to
  // this connection.
  c->add_cid(cid_key(hd.dcid.data, hd.dcid.datalen));
  c->last_now_ = now;
  return c;
}

// Reads the destination id for routing without touching any connection. False means the datagram
// cannot be assigned.
bool QuicConn::datagram_cid(std::span<const uint8_t> datagram, std::string& dcid, bool& may_open) {
  if (datagram.empty()) return false;  // the library asserts on empty input
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen);
  if (rv != 0) return false;
  dcid.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);  // reuses the caller's memory
  // The top bit marks a long header, the only form that can open a connection: a first byte of
  // 0xc3 may, 0x43 belongs to an existing one.
  may_open = (datagram[0] & 0x80) != 0;
  return true;
}

void QuicConn::add_cid(const std::string& cid) {
  // Remembered so that the destructor can withdraw every id that is still registered.
  cids_.push_back(cid);
  if (hooks_.add_cid) hooks_.add_cid(cid);
}

QuicConn::~QuicConn() {
  // Ids are withdrawn first, so no datagram is routed here during teardown. The QUIC connection
  // goes before the TLS session it refers to.
  if (hooks_.remove_cid) {
    for (const auto& cid : cids_) hooks_.remove_cid(cid);
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

void QuicConn::set_closed(CloseInfo info) {
  // The first cause wins: when close() is followed by a timeout, the report still says it was
  // closed locally.
  if (!close_) close_ = std::move(info);
}

void QuicConn::on_liberr(int rv, uint64_t now) {
  // An error ends in one of three ways: the peer has closed and we stay quiet for a while, the
  // connection is dead at once, or we owe the peer a close packet, which flush() writes.
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      CloseInfo info;
      std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info = {CloseInfo::Kind::ApplicationClosed, cc.error_code, reason};
      } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        info = {CloseInfo::Kind::TimedOut, 0, ""};
      } else {
        std::string text = describe_transport_code(cc.error_code);
        if (!reason.empty()) text += ": " + reason;
        info = {CloseInfo::Kind::TransportError, cc.error_code, text};
      }
      set_closed(std::move(info));
      phase_ = Phase::Draining;
      // Lingering for three probe timeouts lets late packets arrive and be ignored: with a timeout
      // of 100 ms that is 300 ms.
      linger_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
      return;
    }
    case NGTCP2_ERR_CLOSING:
      resend_close_ = true;
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_closed({CloseInfo::Kind::LocalError, 0, "connection dropped"});
      phase_ = Phase::Dead;
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      set_closed({CloseInfo::Kind::TimedOut, 0, ""});
      phase_ = Phase::Dead;
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_closed({CloseInfo::Kind::TimedOut, 0, "handshake timed out"});
      phase_ = Phase::Dead;
      return;
    default:
      break;
  }
  if (phase_ != Phase::Open) return;
  // Nothing can be sent from here, so the close is only noted. From now on expiry() reports the
  // connection as due.
  close_pending_ = true;
  pending_kind_ = rv == NGTCP2_ERR_CRYPTO ? PendingClose::TlsAlert : PendingClose::LibError;
  pending_liberr_ = rv;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // A refusal from verify() says more than the alert it caused, so it goes first.
    std::string text = !tls_refusal_.empty()
                           ? tls_refusal_
                           : fmt::format("TLS handshake failed: {}", describe_transport_code(NGTCP2_CRYPTO_ERROR | alert));
    set_closed({CloseInfo::Kind::LocalError, 0, text});
  } else {
    set_closed({CloseInfo::Kind::LocalError, 0, fmt::format("QUIC error: {}", ngtcp2_strerror(rv))});
  }
}

// Takes in one datagram but sends nothing; acknowledgements and replies go out with the next
// flush().
void QuicConn::feed(std::span<const uint8_t> datagram, const NetAddr& local, const NetAddr& remote, uint64_t now) {
  last_now_ = now;
  // The peer is still sending, so it may have missed our close packet; the next flush() repeats
  // it.
  if (phase_ == Phase::Closing) {
    resend_close_ = true;
    return;
  }
  if (phase_ != Phase::Open || close_pending_) return;
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local.storage)), local.len},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote.storage)), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  if (rv != 0) on_liberr(rv, now);
}

uint64_t QuicConn::expiry() const {
  switch (phase_) {
    // With a close pending the last known time is returned, which is already due, so that the
    // caller flushes without waiting.
    case Phase::Open: return close_pending_ ? last_now_ : ngtcp2_conn_get_expiry(conn_);
    case Phase::Closing:
    case Phase::Draining: return linger_until_;
    case Phase::Dead: break;
  }
  // No timer is left for a dead connection.
  return UINT64_MAX;
}

void QuicConn::handle_expiry(uint64_t now) {
  last_now_ = now;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= linger_until_) phase_ = Phase::Dead;
    return;
  }
  if (phase_ != Phase::Open || close_pending_) return;
  // Being called too early does no harm; the library's timer is run only when it is due.
  if (now < ngtcp2_conn_get_expiry(conn_)) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) on_liberr(rv, now);
}

// Looks at the linger time itself, so the answer is right even when handle_expiry() has not yet
// moved the phase on.
bool QuicConn::finished(uint64_t now) const {
  return phase_ == Phase::Dead || ((phase_ == Phase::Closing || phase_ == Phase::Draining) && now >= linger_until_);
}

NetAddr QuicConn::remote() const {
  // Asks the library each time, because the path changes when a client moves.
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
  NetAddr out;
  out.len = path->remote.addrlen;
  std::memcpy(&out.storage, path->remote.addr, path->remote.addrlen);
  return out;
}

// Only notes the close; the next flush() sends it. Calls after the first have no effect. The
// reason is cut to 1000 bytes both for the packet and for the local report.
void QuicConn::close(uint64_t code, const std::string& reason) {
  if (phase_ != Phase::Open || close_pending_) return;
  close_pending_ = true;
  pending_kind_ = PendingClose::Application;
  close_code_ = code;
  close_reason_ = reason.substr(0, 1000);
  set_closed({CloseInfo::Kind::LocallyClosed, code, close_reason_});
}

// Ends the connection without telling the peer, which has to find out through its own timeout.
void QuicConn::abandon(CloseInfo info) {
  set_closed(std::move(info));
  phase_ = Phase::Dead;
}

// Writes what the connection has to send, at most `max_packets` packets. True means that limit
// stopped it and it should be called again; false means nothing more can go out at present.
bool QuicConn::flush(uint64_t now, const SendFn& send, int max_packets, const BufferFn& buffer) {
  last_now_ = now;
  uint8_t own[kMaxDatagram];
  // Packets are built as large as the current path takes; one that the library addresses to
  // another path (a probe) and that is larger than that path takes is not sent (a loss). The
  // handshake's packets keep the common size: the library pads some of them to the buffer's
  // size, and only bulk data gains from larger ones.
  const size_t room =
      buffer && established_ && phase_ == Phase::Open ? datagram_limit(remote()) : kMaxDatagram;
  // A given `buffer` function is asked for new memory after each packet sent, so the packets do
  // not overwrite each other; otherwise one local array is reused.
  uint8_t* buf = buffer ? buffer(room) : own;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto emit = [&](size_t n) {
    // The library fills in the path for each packet, and it can differ from the current one while
    // a new path is being tested.
    NetAddr to;
    to.len = ps.path.remote.addrlen;
    std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    if (n > datagram_limit(to)) return;
    send(buf, n, to);
    if (buffer) buf = buffer(room);
  };
  if (phase_ == Phase::Closing) {
    // The stored packet is repeated only in answer to incoming data, not on a timer, so two
    // closing ends do not keep each other busy.
    if (resend_close_ && !close_packet_.empty()) send(close_packet_.data(), close_packet_.size(), remote());
    resend_close_ = false;
    return false;
  }
  if (phase_ != Phase::Open) return false;
  if (close_pending_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    switch (pending_kind_) {
      case PendingClose::Application:
        ngtcp2_connection_close_error_set_application_error(
            &cc, close_code_, reinterpret_cast<const uint8_t*>(close_reason_.data()), close_reason_.size());
        break;
      case PendingClose::TlsAlert:
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        break;
      case PendingClose::LibError:
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, pending_liberr_, nullptr, 0);
        break;
    }
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, kMaxDatagram, &cc, now);
    if (n > 0) {
      // Must be copied before emit(), which passes the buffer on and may replace it.
      close_packet_.assign(buf, buf + n);
      emit(static_cast<size_t>(n));
      phase_ = Phase::Closing;
      linger_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    } else {
      // No close packet could be written, so there is nothing to repeat and no reason to linger.
      phase_ = Phase::Dead;
    }
    // Stream data is not sent any more, so queued copies are freed and lent bytes let go, in line
    // with stream_lent() returning 0.
    for (auto& [sid, st] : streams_) st.out.clear();
    return false;
  }

  // Round-robin over streams with output, one packet at a time.
  auto pick = [&]() -> int64_t {
    if (streams_.empty()) return -1;
    // Starts behind the stream served last and wraps around: with streams 0, 4 and 8 and 4 served
    // last, the order is 8, 0, 4.
    auto start = streams_.upper_bound(next_pick_);
    for (int pass = 0; pass < 2; ++pass) {
      auto begin = pass == 0 ? start : streams_.begin();
      auto end = pass == 0 ? streams_.end() : start;
      for (auto it = begin; it != end; ++it) {
        const Stream& st = it->second;
        if (st.closed || st.blocked || st.stopped) continue;
        // A stream whose data is all sent still needs a turn when only its end is missing.
        if (st.out_sent < st.out_end || (st.fin_queued && !st.fin_sent)) return it->first;
      }
    }
    // With no stream to serve, the library still writes acknowledgements, resends and control
    // frames.
    return -1;
  };
  int packets = 0;
  bool more = false;
  for (;;) {
    if (packets >= max_packets) {
      more = true;
      break;
    }
    int64_t sid = pick();
    ngtcp2_vec vecs[16];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    Stream* st = nullptr;
    if (sid >= 0) {
      next_pick_ = sid;
      st = &streams_[sid];
      // Finds the unsent bytes. With chunks of 1000 and 500 bytes and 1200 sent, the first is
      // passed over and the second gives its last 300 bytes, so `covered` reaches 1500.
      uint64_t pos = st->out_base;
      uint64_t covered = st->out_sent;
      for (auto& chunk : st->out) {
        if (nvec == 16) break;  // what follows cannot go in this packet, nor can the end
        uint64_t chunk_end = pos + chunk.len;
        if (chunk_end > st->out_sent) {
          uint64_t skip = st->out_sent > pos ? st->out_sent - pos : 0;
          // The library only reads through these (the type has no const form).
          vecs[nvec++] = {const_cast<uint8_t*>(chunk.bytes) + skip, static_cast<size_t>(chunk.len - skip)};
          covered = chunk_end;
        }
        pos = chunk_end;
      }
      // Leaves the packet open, so that small pieces from several streams can share it.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // The end may be announced only when the gathered pieces reach the last queued byte;
      // otherwise the stream would be cut short.
      if (st->fin_queued && covered == st->out_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays at -1 when no stream frame was written, whereas 0 can stand for a frame carrying only
    // the end.
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, room, &ndatalen, flags, sid,
                                               nvec ? vecs : nullptr, nvec, now);
    if (st && ndatalen >= 0) {
      st->out_sent += static_cast<uint64_t>(ndatalen);
      // The library may take fewer bytes than offered, and then the end was not sent either.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->out_sent == st->out_end) st->fin_sent = true;
    }
    // The packet is still unfinished in the same buffer; the next round adds to it or, with no
    // stream left, completes it.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      st->blocked = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer takes no more data on this stream. The mark is needed even without a known code,
      // since the stream would otherwise be picked again forever.
      if (st && !st->stopped) st->stopped = 0;
      continue;
    }
    if (n < 0) {
      on_liberr(static_cast<int>(n), now);
      // Sends the close straight away. The nested call goes into the pending-close branch and
      // returns from there, so it does not nest further.
      if (close_pending_) flush(now, send, 1 << 20, buffer);
      return false;
    }
    // Nothing to send, or congestion control and pacing allow nothing now.
    if (n == 0) break;
    emit(static_cast<size_t>(n));
    ++packets;
  }
  // Pacing the few handshake packets with the initial RTT guess (333 ms) would only delay the
  // handshake by tens of milliseconds; pace once real RTT samples exist.
  if (established_) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return more;
}

// Starts the move to a new path; the outcome comes later through path_validation(). Returning true
// only means that the test is under way.
bool QuicConn::migrate(const NetAddr& local, const NetAddr& remote, uint64_t now) {
  // The library only lets clients move; a server follows its peer.
  if (server_ || !established_ || phase_ != Phase::Open || close_pending_) return false;
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local.storage)), local.len},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote.storage)), remote.len},
                   nullptr};
  // Set before the call, because path_validation() ignores results while nothing is pending.
  path_result_ = PathResult::Pending;
  if (ngtcp2_conn_initiate_migration(conn_, &path, now) != 0) {
    path_result_ = PathResult::Failed;
    return false;
  }
  return true;
}

// Empty while closing, and also when the peer's stream limit is reached, in which case a later try
// can succeed.
std::optional<int64_t> QuicConn::open_bidi() {
  if (phase_ != Phase::Open || close_pending_) return std::nullopt;
  int64_t sid;
  if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0) return std::nullopt;
  streams_[sid];
  return sid;
}

std::optional<int64_t> QuicConn::take_incoming() {
  if (incoming_.empty()) return std::nullopt;
  int64_t sid = incoming_.front();
  incoming_.pop_front();
  return sid;
}

// Zero can mean an unknown stream, no data yet or the end; stream_at_end() and stream_reset_code()
// tell them apart.
size_t QuicConn::stream_read(int64_t sid, std::span<uint8_t> out) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  Stream& st = it->second;
  size_t taken = 0;
  while (taken < out.size() && !st.in.empty()) {
    auto& chunk = st.in.front();
    // `in_skip` is how much of the front chunk was read before. For 100 bytes wanted and 30 of 80
    // already read, this takes 50 here and 50 from the next chunk.
    size_t n = std::min(out.size() - taken, chunk.size() - st.in_skip);
    std::memcpy(out.data() + taken, chunk.data() + st.in_skip, n);
    taken += n;
    st.in_skip += n;
    if (st.in_skip == chunk.size()) {
      if (spare_in_.size() < kSpareInChunks) {
        // Clearing a vector keeps its memory, which is what makes the chunk worth reusing.
        spare_in_.push_back(std::move(chunk));
        spare_in_.back().clear();
      }
      st.in.pop_front();
      st.in_skip = 0;
    }
  }
  st.in_len -= taken;
  // Reading is what lets the peer send more. Once a stream is closed only the connection's share
  // is returned, as the stream has no window left.
  if (taken > 0 && phase_ == Phase::Open && !close_pending_) {
    if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, sid, taken);
    ngtcp2_conn_extend_max_offset(conn_, taken);
  }
  return taken;
}

std::vector<uint8_t> QuicConn::new_in_chunk(size_t len) {
  std::vector<uint8_t> chunk;
  if (!spare_in_.empty()) {
    chunk = std::move(spare_in_.back());
    spare_in_.pop_back();
  }
  chunk.reserve(std::max<size_t>(len, kInChunkBytes));
  return chunk;
}

size_t QuicConn::stream_readable(int64_t sid) const {
  auto it = streams_.find(sid);
  return it == streams_.end() ? 0 : it->second.in_len;
}

// True only when the end has arrived and everything before it was read; an unknown stream gives
// false.
bool QuicConn::stream_at_end(int64_t sid) const {
  auto it = streams_.find(sid);
  return it != streams_.end() && it->second.in_fin && it->second.in_len == 0;
}

std::optional<uint64_t> QuicConn::stream_reset_code(int64_t sid) const {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return std::nullopt;
  return it->second.reset;
}

bool QuicConn::input_changed(int64_t sid) const {
  return std::find(input_changed_.begin(), input_changed_.end(), sid) != input_changed_.end();
}

// Holds 0 when flush() found the stream shut without learning a code, so test for presence and not
// for a non-zero value.
std::optional<uint64_t> QuicConn::stream_stopped(int64_t sid) const {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return std::nullopt;
  return it->second.stopped;
}

size_t QuicConn::stream_write(int64_t sid, std::span<const uint8_t> data) { return queue_output(sid, data, false); }

// Lent bytes are not copied, and the library may resend from them until they are acknowledged. The
// caller must keep them unchanged until stream_lent() no longer counts them.
size_t QuicConn::stream_lend(int64_t sid, std::span<const uint8_t> data) { return queue_output(sid, data, true); }

// Queues as much of `data` as the stream's send buffer has room for: a copy of it, or the
// caller's own bytes when lent.
size_t QuicConn::queue_output(int64_t sid, std::span<const uint8_t> data, bool lend) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  Stream& st = it->second;
  if (st.closed || st.fin_queued) return 0;
  // Everything unacknowledged counts: with 3 MiB outstanding, a write of 2 MiB queues 1 MiB and
  // returns that, and the caller offers the rest later.
  size_t queued = static_cast<size_t>(st.out_end - st.out_acked);
  if (queued >= kStreamSendBuffer) return 0;
  size_t n = std::min(data.size(), kStreamSendBuffer - queued);
  if (n == 0) return 0;
  // Adding at the end of a deque does not move the other chunks, and the library may hold pointers
  // to their bytes.
  Stream::OutChunk& chunk = st.out.emplace_back();
  if (lend) {
    chunk.bytes = data.data();
  } else {
    chunk.owned.assign(data.data(), data.data() + n);
    chunk.bytes = chunk.owned.data();
  }
  chunk.len = n;
  chunk.lent = lend;
  st.out_end += n;
  return n;
}

// The bytes of lent chunks at stream offsets from `from` on.
size_t QuicConn::lent_bytes_from(const Stream& st, uint64_t from) {
  size_t total = 0;
  uint64_t pos = st.out_base;
  for (const auto& chunk : st.out) {
    uint64_t end = pos + chunk.len;
    // For 100 owned bytes followed by 200 lent ones and `from` at 150, the lent chunk ends at 300
    // and counts 150.
    if (chunk.lent && end > from) total += static_cast<size_t>(end - std::max(pos, from));
    pos = end;
  }
  return total;
}

size_t QuicConn::stream_lent(int64_t sid) const {
  // Once a close is pending, flush() writes only close packets, so lent bytes are not read again.
  if (phase_ != Phase::Open || close_pending_) return 0;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  // Acknowledged bytes of a chunk the library no longer holds, though the chunk waits for the
  // rest of it.
  return lent_bytes_from(it->second, it->second.out_acked);
}

// Counts lent bytes that have not gone out even once, the part that stream_take_back() replaces
// with copies.
size_t QuicConn::stream_lent_unsent(int64_t sid) const {
  if (phase_ != Phase::Open || close_pending_) return 0;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  return lent_bytes_from(it->second, it->second.out_sent);
}

// An offset in the stream, whether acknowledged or not. After stream_reset_lent() it also covers
// bytes that were dropped unsent.
uint64_t QuicConn::stream_sent(int64_t sid) const {
  auto it = streams_.find(sid);
  return it == streams_.end() ? 0 : it->second.out_sent;
}

// Copies the unsent part of lent chunks, so the caller gets that memory back at once. Parts
// already sent stay lent until acknowledged.
void QuicConn::stream_take_back(int64_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  Stream& st = it->second;
  // The chunks move to a new queue; an owned chunk's bytes stay where they are (a vector keeps
  // its memory when moved), so every pointer the library was given stays valid.
  std::deque<Stream::OutChunk> kept;
  uint64_t pos = st.out_base;
  for (auto& chunk : st.out) {
    uint64_t end = pos + chunk.len;
    if (!chunk.lent || end <= st.out_sent) {
      kept.push_back(std::move(chunk));
    } else {
      // A lent chunk of 1000 bytes with 400 sent is split into a lent head of 400 and a copied
      // tail of 600. The lengths add up as before, so all stream offsets still hold.
      size_t sent = st.out_sent > pos ? static_cast<size_t>(st.out_sent - pos) : 0;
      if (sent > 0) {
        Stream::OutChunk& head = kept.emplace_back();
        head.bytes = chunk.bytes;
        head.len = sent;
        head.lent = true;
      }
      Stream::OutChunk& tail = kept.emplace_back();
      tail.owned.assign(chunk.bytes + sent, chunk.bytes + chunk.len);
      tail.bytes = tail.owned.data();
      tail.len = tail.owned.size();
    }
    pos = end;
  }
  st.out = std::move(kept);
}

// Drops all queued output, owned or lent, and ends the sending side with a reset, so the caller
// need not wait for acknowledgements.
void QuicConn::stream_reset_lent(int64_t sid, uint64_t code) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  Stream& st = it->second;
  if (!st.closed && phase_ == Phase::Open && !close_pending_) ngtcp2_conn_shutdown_stream_write(conn_, sid, code);
  // Comes after the shutdown above, so that the library stops sending from these chunks before
  // they go.
  st.out.clear();
  // Moving every mark to the end leaves nothing to send and nothing counted as unacknowledged.
  st.out_base = st.out_acked = st.out_sent = st.out_end;
  st.fin_queued = st.fin_sent = true;  // no end follows a reset
  if (!st.stopped) st.stopped = code;
}

uint64_t QuicConn::bytes_in_flight() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight;
}

// Only marks the end: flush() sends it after the queued bytes, and queue_output() takes no more
// data.
void QuicConn::stream_finish(int64_t sid) {
  auto it = streams_.find(sid);
  if (it != streams_.end()) it->second.fin_queued = true;
}

// The caller is done with the stream. Unread input is dropped, while queued output is still sent
// and followed by the end.
void QuicConn::stream_release(int64_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  Stream& st = it->second;
  st.released = true;
  if (!st.closed && phase_ == Phase::Open && !close_pending_) {
    // Asks the peer to stop sending, which is pointless when its input has already ended or been
    // reset.
    if (!st.in_fin && !st.reset) ngtcp2_conn_shutdown_stream_read(conn_, sid, 0);
    st.fin_queued = true;
  }
  // Unread input is of no use now; give its credit back.
  if (st.in_len > 0 && phase_ == Phase::Open && !close_pending_) {
    if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, sid, st.in_len);
    ngtcp2_conn_extend_max_offset(conn_, st.in_len);
  }
  st.in.clear();
  st.in_len = 0;
  st.in_skip = 0;
  maybe_erase(sid);
}

// Needs both marks, whichever comes first: the library must be done with the stream and the caller
// must have let go of it.
void QuicConn::maybe_erase(int64_t sid) {
  auto it = streams_.find(sid);
  if (it != streams_.end() && it->second.closed && it->second.released) streams_.erase(it);
}

size_t QuicConn::unacked_bytes() const {
  size_t total = 0;
  for (const auto& [sid, st] : streams_) {
    if (st.closed) continue;
    total += static_cast<size_t>(st.out_end - st.out_acked);
    // An unsent end counts as one byte, so a stream with nothing else left does not look finished.
    // With 500 queued, 200 acknowledged and the end unsent, the sum is 301.
    if (st.fin_queued && !st.fin_sent) total += 1;
  }
  return total;
}

}  // namespace qb::p2p::detail
