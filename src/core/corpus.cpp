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

}  // namespace

Corpus::Corpus(std::vector<std::vector<std::string>> documents)
    : source_(std::make_shared<OwnedDocuments>(std::move(documents))) {}

}  // namespace quorvex
