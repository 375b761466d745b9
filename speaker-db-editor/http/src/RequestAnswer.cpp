// Answering one request head: a body refused, the method and target checks, the file
// opened inside the root, and the 200, 400, 404, 413 or 500 response, always closing the
// connection after it.
#include <array>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "HttpFileServer.h"
#include "RequestTarget.h"
#include "TimedStream.h"

namespace lumeko::services {

namespace http = boost::beast::http;

namespace {
constexpr const char* serverName = "Boost.Beast HTTP Server";

constexpr std::array<std::pair<const char*, const char*>, 21> contentTypes{{
    {".htm", "text/html"},
    {".html", "text/html"},
    {".php", "text/html"},
    {".css", "text/css"},
    {".txt", "text/plain"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".swf", "application/x-shockwave-flash"},
    {".flv", "video/x-flv"},
    {".png", "image/png"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
}};

bool equalsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

// Every response names the server and closes the connection: one request per connection.
template <class Body>
void finish(http::response<Body>& response) {
    response.set(http::field::server, serverName);
    response.set(http::field::connection, "close");
}
}  // namespace

std::string HttpFileServer::document_path(const std::string& root, const std::string& target) {
    if (root.empty()) return target;
    std::string path = root;
    if (path.back() == '/') path.pop_back();
    return path + target;
}

std::string HttpFileServer::content_type_of(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    for (const auto& [known, type] : contentTypes)
        if (equalsIgnoringCase(extension, known)) return type;
    return "application/text";
}

boost::system::error_code HttpFileServer::answer_request(const http::request<http::empty_body>& request,
                                                         BodyFields bodyFields, TimedStream& stream) {
    boost::system::error_code written;
    const auto fail = [&](http::status status, std::string body) {
        http::response<http::string_body> response{status, request.version()};
        finish(response);
        response.set(http::field::content_type, "text/html");
        response.body() = std::move(body);
        response.prepare_payload();
        http::write(stream, response, written);
        return written;
    };

    // Files are served, nothing is taken in: a request that announces a body is refused
    // before a byte of it is read, and the connection closes. More than one Content-Length
    // (as fields or as a list) is refused like a Transfer-Encoding, whatever the values.
    // A length of any size announces a body: too large for the parser is large all the same.
    if (bodyFields == BodyFields::BeyondReach)
        return fail(http::status::payload_too_large, "Request bodies are not accepted");
    const auto lengths = request.count(http::field::content_length);
    const auto length = request[http::field::content_length];
    if (bodyFields == BodyFields::Unreadable || request.count(http::field::transfer_encoding) != 0 || lengths > 1 ||
        (lengths == 1 && length.find(',') != boost::beast::string_view::npos))
        return fail(http::status::bad_request, "Illegal request-body");
    if (lengths == 1 && length.find_first_not_of('0') != boost::beast::string_view::npos)
        return fail(http::status::payload_too_large, "Request bodies are not accepted");

    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return fail(http::status::bad_request, "Unknown HTTP-method");

    // The root confinement works on the path the client means: no query, escapes decoded.
    const std::string rawTarget(request.target());
    const auto target = decodeTarget(rawTarget);
    if (!target || target->empty() || target->front() != '/' || target->find("..") != std::string::npos ||
        target->find('\0') != std::string::npos)
        return fail(http::status::bad_request, "Illegal request-target");

    std::string path = document_path(documentRoot_, *target);
    std::string inside = *target;
    if (path.back() == '/') {
        path += "index.html";
        inside += "index.html";
    }

    // Served from the descriptor opened inside the root, never opened again by name.
    std::error_code fsError;
    Descriptor file = openInsideRoot(documentRoot_, inside, fsError);
    // Out of descriptors: lingering connections give up theirs, and the open is tried again
    // meanwhile, for two seconds at most. Asked again at each try: none may linger yet when
    // first asked (their threads still writing), and what one gives up may go to another
    // connection's open first.
    for (int tries = 0; tries < 100 && running_ &&
                        (fsError == std::errc::too_many_files_open || fsError == std::errc::too_many_files_open_in_system);
         ++tries) {
        release_lingering_descriptors();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fsError.clear();
        file = openInsideRoot(documentRoot_, inside, fsError);
    }
    if (fsError == std::errc::no_such_file_or_directory)
        return fail(http::status::not_found, "The resource '" + escapeHtml(rawTarget) + "' was not found.");
    if (fsError) return fail(http::status::internal_server_error, "An error occurred: '" + fsError.message() + "'");

    boost::beast::error_code ec;
    boost::beast::file opened;
    opened.native_handle(file.release());
    http::file_body::value_type body;
    body.reset(std::move(opened), ec);
    if (ec) return fail(http::status::internal_server_error, "An error occurred: '" + ec.message() + "'");
    const auto size = body.size();

    if (request.method() == http::verb::head) {
        http::response<http::empty_body> response{http::status::ok, request.version()};
        finish(response);
        response.set(http::field::content_type, content_type_of(path));
        response.content_length(size);
        http::write(stream, response, written);
        return written;
    }
    http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                             std::make_tuple(http::status::ok, request.version())};
    finish(response);
    response.set(http::field::content_type, content_type_of(path));
    response.content_length(size);
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
    response.set(http::field::access_control_allow_headers, "Content-Type");
    http::write(stream, response, written);
    return written;
}

}  // namespace lumeko::services
