#pragma once

#include <cstddef>
#include <vector>

// The page's files, built into qelview (tools/qelview/web): the page loads
// nothing from any other host.
struct WebAsset {
  const char* path;         // "/app.js"
  const char* contentType;  // "text/javascript; charset=utf-8"
  const unsigned char* data;
  size_t size;
};

// Every asset, in no particular order. Static.
const std::vector<WebAsset>& webAssets();
