/*
 * Parses the catalog text into a book of prices, looks up a model's rates in it and hands out the
 * parsed book from a one-entry cache. `price_book` runs `parse_catalog` again when the path or the
 * modification time differs from the slot's. `rates` passes the asked name and the catalog's keys
 * and ids through `normalize`, so both sides of a comparison are cut the same way. The slot is
 * read and written under its mutex, while the books handed out are const and are used without it.
 */
#include "session/model_price/model_price.h"

#include <array>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "os/safe_read/safe_read.h"
#include "session/model_price/internal/process_state.h"

namespace jiv::model_price {

using json_text::Json;

namespace internal {

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace internal

namespace {

// A price: a JSON number or null (absent); any other type makes the catalog malformed.
bool read_price(const Json& cost, const char* key, std::optional<double>& out) {
  // A missing key leaves `out` untouched and still succeeds, so the caller's empty optional comes
  // to mean "no price".
  auto it = cost.find(key);
  if (it == cost.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string normalize(std::string_view model) {
  // Without a bracket `find` gives npos and `substr` keeps the whole view. The cut must come
  // before the slash search: "a/b [x]/c" becomes "a/b", then "b"; the other order would give "c".
  model = model.substr(0, model.find('['));
  model = text::trim(model, text::Blanks::Unicode);
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model = model.substr(slash + 1);
  return ascii_lower(model);
}

std::optional<PriceBook> parse_catalog(std::string_view text) {
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  PriceBook book;
  for (const auto& [provider, body] : doc->items()) {
    if (!body.is_object()) return std::nullopt;
    // The provider is entered before its models are looked for, so one without "models" stays in
    // the book with an empty list.
    CatalogProviderCosts& models = book.providers[provider];
    auto ms = body.find("models");
    if (ms == body.end()) continue;
    if (!ms->is_object()) return std::nullopt;
    for (const auto& [key, entry] : ms->items()) {
      if (!entry.is_object()) return std::nullopt;
      CatalogModelCosts m;
      if (auto id = entry.find("id"); id != entry.end() && !id->is_null()) {
        if (!id->is_string()) return std::nullopt;
        m.id = id->get<std::string>();
      }
      if (auto cost = entry.find("cost"); cost != entry.end() && !cost->is_null()) {
        if (!cost->is_object()) return std::nullopt;
        RawCost c;
        if (!read_price(*cost, "input", c.input) || !read_price(*cost, "output", c.output) ||
            !read_price(*cost, "cache_read", c.cache_read) || !read_price(*cost, "cache_write", c.cache_write))
          return std::nullopt;
        m.cost = c;
      }
      models.emplace_back(key, std::move(m));
    }
  }
  return book;
}

std::optional<RawCost> PriceBook::rates(std::string_view model, const std::optional<std::string>& hint) const {
  static constexpr std::array<std::string_view, 8> kOrder = {"anthropic",  "openai", "google", "zai",
                                                             "deepseek",   "moonshotai", "xai", "mistral"};
  const std::string asked = normalize(model);
  std::vector<std::string_view> order;
  // The hint is matched against provider ids exactly as given. A provider outside `kOrder` is
  // searched only when it is the hint.
  if (hint) order.push_back(*hint);
  order.insert(order.end(), kOrder.begin(), kOrder.end());
  for (std::string_view provider : order) {
    auto it = providers.find(std::string(provider));
    if (it == providers.end()) continue;
    for (const auto& [key, entry] : it->second)
      if (normalize(key) == asked || (entry.id && normalize(*entry.id) == asked)) return entry.cost;
  }
  return std::nullopt;
}

std::filesystem::path state_dir() { return model_catalog::state_dir(); }

std::shared_ptr<const PriceBook> price_book(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = model_catalog::cache_file(state_dir);
  std::error_code ec;
  // The time is taken before the text. If the file is rewritten in between, the new text is stored
  // under the old time and the next call parses again; the other order could keep old text under
  // the new time.
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return nullptr;
  internal::Slot& slot = internal::slot();
  // The file is read and parsed under the lock, so one thread at a time parses it.
  std::lock_guard<std::mutex> hold(slot.mutex);
  if (slot.book && slot.path == path && slot.mtime == mtime) return slot.book;
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  if (!text) return nullptr;
  auto book = parse_catalog(*text);
  // A failed parse leaves the slot as it was: the next call tries the file again.
  if (!book) return nullptr;
  slot.path = path;
  slot.mtime = mtime;
  slot.book = std::make_shared<const PriceBook>(std::move(*book));
  return slot.book;
}

}  // namespace jiv::model_price
