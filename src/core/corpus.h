// A tokenised corpus, or a list of queries: documents read one at a time as
// views of their tokens' UTF-8 bytes. The binding layer reads the caller's
// Python lists in place; native callers hand over owned strings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

struct CountedCorpus;

class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    virtual std::size_t size() const = 0;
    // Replaces `tokens` with views of document i's tokens, valid until the next
    // call. May throw when the caller's data changed since it was checked.
    virtual void read(std::size_t i, std::vector<std::string_view> &tokens) const = 0;
    // The documents already counted (core/counted_corpus.h), or none: then
    // they are read token by token.
    virtual const CountedCorpus *counted() const { return nullptr; }
};

class Corpus {
public:
    Corpus() = default;
    explicit Corpus(std::shared_ptr<const DocumentSource> source) : source_(std::move(source)) {}
    explicit Corpus(std::vector<std::vector<std::string>> documents);

    // The same documents in memory of their own, read once now: a copy that
    // stays readable after the caller's data changes or goes (a counted
    // corpus is shared as it is).
    Corpus owned() const;

    std::size_t size() const { return source_ ? source_->size() : 0; }
    void read(std::size_t i, std::vector<std::string_view> &tokens) const { source_->read(i, tokens); }
    const CountedCorpus *counted() const { return source_ ? source_->counted() : nullptr; }

private:
    std::shared_ptr<const DocumentSource> source_;
};

}  // namespace quorvex
