#pragma once
// What a model's tokens cost, from the model catalog cache that the catalog
// keeps under the state directory. Nothing here fetches or writes the catalog;
// a catalog that is missing, unreadable or malformed prices nothing.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::model_price {

/// The prices of a model, each per million tokens of its kind; absent when the catalog does not price it.
struct RawCost {
  std::optional<double> input, output, cache_read, cache_write;
};

/// One model entry of a provider.
struct CatalogModelCosts {
  std::optional<std::string> id;
  std::optional<RawCost> cost;
};

/// A provider's model entries, keyed by the catalog's model key.
using CatalogProviderCosts = std::vector<std::pair<std::string, CatalogModelCosts>>;

/// The parsed catalog: provider id to its models. Immutable once built.
struct PriceBook {
  std::map<std::string, CatalogProviderCosts> providers;

  /// The prices of `model`, searched under `hint` first, then the fixed
  /// provider order; the first matching entry answers, priced or not.
  std::optional<RawCost> rates(std::string_view model, const std::optional<std::string>& hint) const;
};

/// `JIV_STATE_DIR` when set and not empty, else `.jiv` under `HOME`, else `.jiv`;
/// the configuration file is not consulted.
std::filesystem::path state_dir();

/// The book of `cache/models-dev.json` under `state_dir`, parsed once per
/// modification time of the file; none when it cannot be read or parsed.
std::shared_ptr<const PriceBook> price_book(const std::filesystem::path& state_dir);

/// The comparison key of a model id: cut at "[", trimmed, the part after the last "/", ASCII lower case.
std::string normalize(std::string_view model);

/// The catalog text parsed as a book; none when it is not the catalog's shape.
std::optional<PriceBook> parse_catalog(std::string_view text);

}  // namespace jiv::model_price
