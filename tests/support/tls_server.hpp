#pragma once
// A TLS server on a loopback port with a self-signed certificate, for tests of certificate verification: the openssl
// command line makes a fresh key and certificate for 127.0.0.1 in a private directory and serves HTTPS with them
// ("openssl s_server -www": every GET is answered with status 200 and a page about the connection). Stopped
// (SIGTERM, then SIGKILL) when the object goes.
//
//   TlsServer tls;
//   client->send({.url = tls.url()});                      // verification fails: the certificate is nobody's
//   make_http_client({.ca_file = tls.certificate_file()}) // trusts it
#include "support/temp_dir.hpp"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quellis::testing {

class TlsServer {
public:
    // std::runtime_error when the openssl command is missing or the server does not report its port in 10 s.
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    // "https://127.0.0.1:PORT/"
    std::string url() const;
    // The PEM file of the server's certificate.
    std::string certificate_file() const { return (_dir / "cert.pem").string(); }

private:
    void _drain();
    std::vector<std::string> _lines_copy() const;

    TempDir _dir{"tls-server"};
    pid_t _pid = -1;
    int _fd = -1;
    int _port = 0;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::string _partial;
};

} // namespace quellis::testing
