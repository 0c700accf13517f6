#pragma once
// The window's inside, shared by the shell and its test entry (testing.cpp).
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <string>

namespace qv::shell {

struct Window::Impl {
  AppConfig config;
  CommandHandler handler;
  std::string origin;  // SCHEME://localhost

  GtkWidget* window = nullptr;  // owned by GTK until "destroy"
  WebKitWebView* view = nullptr;  // inside window
  WebKitWebContext* context = nullptr;  // our reference
  WebKitUserContentManager* content = nullptr;  // our reference

  bool closed = false;
  int loads_finished = 0;
  std::string last_load_error;
  // A navigation to this exact URI is let through once; set only by the test entry.
  std::string permitted_once;

  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

}  // namespace qv::shell
