/*
 * Serves the page scheme: each request's path is answered from the embedded files through
 * serve_page_file, and the decoded body is handed to WebKit as a memory stream with its media type
 * and, for HTML, its policy in the response headers. A failed lookup or decode becomes a not-found
 * error for that request.
 */
#include "shell/scheme.h"

#include <libsoup/soup.h>

namespace qv::shell {
namespace {

// Owned by the registration: WebKit passes it to every request and frees it through the destroy
// callback; the files it points to must outlive the context.
struct Source {
  const PageFiles* pages;
  std::string policy;
};

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const Source*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path is treated as the empty path, which serve_page_file answers with the start
  // page.
  if (path == nullptr) path = "";
  auto served = serve_page_file(*source->pages, source->policy, path);
  if (!served) {
    finish_not_found(request, path);
    return;
  }
  // The decoded body lives only as long as the response's stream needs it.
  auto* body = new std::string(std::move(served->body));
  // The bytes point into the heap string without copying it; the free function deletes the string
  // once the last reference to the bytes is dropped.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
  // Content-Type goes into the headers too: without it fetch() sees no type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  if (served->content_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const std::string& scheme, const PageFiles& pages,
                          const std::string& content_policy) {
  auto* source = new Source{&pages, content_policy};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, source,
                                         [](gpointer p) { delete static_cast<Source*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace qv::shell
