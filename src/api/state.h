// The state document that the page polls: everything it shows, in one JSON object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/mutex.h"
#include "services.h"

namespace kelvane::library {
struct FileEntry;
}

namespace kelvane::api {

// The two keys that grow with the library ("files" and "downloaded") as finished JSON text,
// made again only when the listing or the signed-in account changed: the page polls every
// 1.5 s, and writing a few thousand file records each time would cost more than the rest of
// the document together.
class StateCache {
 public:
  struct LibraryText {
    std::string files;
    std::string downloaded;
  };
  // The text for this listing and e-mail, made with `make` when the kept one is for others.
  std::shared_ptr<const LibraryText> libraryText(const std::shared_ptr<const std::vector<library::FileEntry>>& files,
                                                 const std::string& email, const std::function<LibraryText()>& make)
      EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::weak_ptr<const std::vector<library::FileEntry>> files_ GUARDED_BY(mu_);
  std::string email_ GUARDED_BY(mu_);
  std::shared_ptr<const LibraryText> text_ GUARDED_BY(mu_);
};

// The document as the reply's text. Keys come out in ascending byte order; records inside keep
// their field order. Without a cache the library's keys are written afresh.
std::string stateText(App& app, const Services& services = {}, StateCache* cache = nullptr) EXCLUDES(stateMu);

}  // namespace kelvane::api
