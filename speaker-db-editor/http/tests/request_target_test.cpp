// The file server's pure steps: content types, document paths, target decoding,
// HTML escaping, root confinement and the accept loop's reading of errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "AcceptPolicy.h"
#include "HttpFileServer.h"
#include "RequestTarget.h"
#include "http_test_support.h"

using lumeko::services::HttpFileServer;
namespace svc = lumeko::services;

TEST(ContentType, TableInOrderIgnoringCaseAndFromTheLastPoint) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a.htm", "text/html"},          {"/a.html", "text/html"},
        {"/a.php", "text/html"},          {"/a.css", "text/css"},
        {"/a.CSS", "text/css"},           {"/a.txt", "text/plain"},
        {"/a.js", "application/javascript"}, {"/a.json", "application/json"},
        {"/a.xml", "application/xml"},    {"/a.swf", "application/x-shockwave-flash"},
        {"/a.flv", "video/x-flv"},        {"/a.png", "image/png"},
        {"/a.jpe", "image/jpeg"},         {"/a.jpeg", "image/jpeg"},
        {"/a.JpG", "image/jpeg"},         {"/a.gif", "image/gif"},
        {"/a.bmp", "image/bmp"},          {"/a.ico", "image/vnd.microsoft.icon"},
        {"/a.tiff", "image/tiff"},        {"/a.tif", "image/tiff"},
        {"/a.svg", "image/svg+xml"},      {"/a.svgz", "image/svg+xml"},
        {"/a.wasm", "application/text"},  {"/noextension", "application/text"},
        {"/dir.d/file", "application/text"},  // the extension starts at the last point of the whole path
        {"/a.tar.gz", "application/text"},  {"/a.", "application/text"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(HttpFileServer::content_type_of(path), type) << path;
}

TEST(DocumentPath, RootWithoutOneTrailingSlashThenTheTarget) {
    EXPECT_EQ(HttpFileServer::document_path("/srv/www", "/a.txt"), "/srv/www/a.txt");
    EXPECT_EQ(HttpFileServer::document_path("/srv/www/", "/a.txt"), "/srv/www/a.txt");
    EXPECT_EQ(HttpFileServer::document_path("/srv/www//", "/a.txt"), "/srv/www//a.txt");
    EXPECT_EQ(HttpFileServer::document_path("", "/a.txt"), "/a.txt");
}

TEST(RequestTarget, QueryStrippedAndEscapesDecoded) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/a.txt", "/a.txt"},
        {"/a.txt?x=1&y=%zz", "/a.txt"},
        {"/a%20b.txt", "/a b.txt"},
        {"/%2e%2E/etc/passwd", "/../etc/passwd"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/a+b", "/a+b"},
        {"/nul%00.txt", std::string("/nul\0.txt", 9)},
        {"/%zz", std::nullopt},
        {"/%4", std::nullopt},
        {"/%", std::nullopt},
        {"?only=query", ""},
    };
    for (const auto& [target, decoded] : cases) EXPECT_EQ(svc::decodeTarget(target), decoded) << target;
}

TEST(RequestTarget, HtmlEscaping) {
    EXPECT_EQ(svc::escapeHtml("/<script>alert('x')</script>&\"y\""),
              "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;y&quot;");
    EXPECT_EQ(svc::escapeHtml("/plain.txt"), "/plain.txt");
}

TEST(RequestTarget, ConfinedToRegularFilesInsideTheRoot) {
    httptest::TempDir outside;
    outside.write("secret.txt", "secret");
    httptest::TempDir dir;
    dir.write("www/index.html", "<p>hi</p>");
    dir.write("www/sub/page.txt", "page");
    const auto root = (dir.path() / "www").string();
    std::filesystem::create_symlink(outside.path() / "secret.txt", dir.path() / "www/escape.txt");
    std::filesystem::create_symlink(outside.path(), dir.path() / "www/escape-dir");
    std::filesystem::create_symlink(dir.path() / "www/sub/page.txt", dir.path() / "www/inside-link.txt");
    ASSERT_EQ(mkfifo((dir.path() / "www/fifo").c_str(), 0600), 0);

    const auto resolve = [&](const std::string& rootText, const std::string& target) {
        std::error_code ec;
        const auto file = svc::confineToRoot(rootText, HttpFileServer::document_path(rootText, target), ec);
        return ec ? "error: " + ec.message() : file.string();
    };
    const std::string missing = "error: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(resolve(root, "/index.html"), root + "/index.html");
    EXPECT_EQ(resolve(root + "/", "/sub/page.txt"), root + "/sub/page.txt");
    EXPECT_EQ(resolve(root, "/inside-link.txt"), root + "/sub/page.txt");  // a link that stays inside is followed
    EXPECT_EQ(resolve(root, "/escape.txt"), missing);
    EXPECT_EQ(resolve(root, "/escape-dir/secret.txt"), missing);
    EXPECT_EQ(resolve(root, "/sub"), missing);   // a directory
    EXPECT_EQ(resolve(root, "/fifo"), missing);  // would block the reader for good
    EXPECT_EQ(resolve(root, "/nothing.txt"), missing);
    EXPECT_EQ(resolve(root, "//" + (outside.path() / "secret.txt").string()), missing);
    EXPECT_EQ(resolve("", (outside.path() / "secret.txt").string()), missing);  // an empty root serves nothing
    EXPECT_EQ(resolve((dir.path() / "no-root").string(), "/index.html"), missing);
    EXPECT_EQ(resolve(root, "/index.html/x"), "error: " + std::make_error_code(std::errc::not_a_directory).message());
}

TEST(AcceptPolicy, ExhaustionBacksOffBrokenListenerStopsOthersGoOn) {
    using V = svc::AcceptVerdict;
    const std::vector<std::pair<int, V>> cases{
        {EMFILE, V::BackOff},      {ENFILE, V::BackOff},      {ENOBUFS, V::BackOff},   {ENOMEM, V::BackOff},
        {EBADF, V::Stop},          {EINVAL, V::Stop},         {ENOTSOCK, V::Stop},     {EOPNOTSUPP, V::Stop},
        {ECONNABORTED, V::AcceptAgain}, {EPERM, V::AcceptAgain}, {EPROTO, V::AcceptAgain},
        {ENETDOWN, V::AcceptAgain}, {EHOSTUNREACH, V::AcceptAgain}, {EINTR, V::AcceptAgain},
    };
    for (const auto& [value, verdict] : cases)
        EXPECT_EQ(svc::acceptVerdict({value, boost::system::system_category()}), verdict) << value;
    EXPECT_EQ(svc::acceptVerdict(boost::asio::error::operation_aborted), V::Stop);
}
