/*
 * Gives a Corpus documents held in its own memory, through two sources. One keeps the nested
 * strings it is handed; the other, made by owned(), packs another corpus into a single buffer with
 * two levels of offsets. Reads from either yield views into that storage.
 */
#include "core/corpus.h"

namespace quorvex {

namespace {

class OwnedDocuments : public DocumentSource {
public:
    explicit OwnedDocuments(std::vector<std::vector<std::string>> documents) : documents_(std::move(documents)) {}
    std::size_t size() const override { return documents_.size(); }
    void read(std::size_t i, std::vector<std::string_view> &tokens) const override {
        tokens.assign(documents_[i].begin(), documents_[i].end());
    }

private:
    std::vector<std::vector<std::string>> documents_;
};

// Every token's bytes in one buffer: a batch of queries copied in a few
// allocations.
class FlatDocuments : public DocumentSource {
public:
    explicit FlatDocuments(const Corpus &corpus) {
        std::vector<std::string_view> tokens;
        document_starts_.reserve(corpus.size() + 1);
        // The leading zeros let each item end where the next begins. Documents {ab, c}, {} and {d}
        // give token starts 0, 2, 3, 4 and document starts 0, 2, 2, 3.
        document_starts_.push_back(0);
        token_starts_.push_back(0);
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            corpus.read(i, tokens);
            for (std::string_view token : tokens) {
                // Offsets are recorded, not views, because the buffer may move as it grows.
                bytes_.append(token);
                token_starts_.push_back(bytes_.size());
            }
            document_starts_.push_back(token_starts_.size() - 1);
        }
    }
    std::size_t size() const override { return document_starts_.size() - 1; }
    void read(std::size_t i, std::vector<std::string_view> &tokens) const override {
        const std::size_t first = document_starts_[i];
        const std::size_t last = document_starts_[i + 1];
        tokens.resize(last - first);
        for (std::size_t t = first; t < last; ++t) {
            // Cut from a view of the buffer: substr on the string itself would return a temporary,
            // leaving the token dangling.
            tokens[t - first] = std::string_view(bytes_).substr(token_starts_[t], token_starts_[t + 1] - token_starts_[t]);
        }
    }

private:
    std::string bytes_;
    std::vector<std::size_t> token_starts_;
    std::vector<std::size_t> document_starts_;
};

}  // namespace

Corpus Corpus::owned() const {
    // A corpus without a source has nothing to copy and is returned as it is.
    if (!source_ || counted() != nullptr) {
        return *this;
    }
    return Corpus(std::make_shared<FlatDocuments>(*this));
}

Corpus::Corpus(std::vector<std::vector<std::string>> documents)
    : source_(std::make_shared<OwnedDocuments>(std::move(documents))) {}

}  // namespace quorvex
