#pragma once

// The answers of a pure function that a search asks for the same few keys
// over and over: the latest `Size` keys are kept, the oldest dropped first.
// Held per thread (`thread_local`), it needs no lock.

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

namespace zelk::support {

template <class Answer, std::size_t Size, class... Keys>
class KeptAnswers {
  public:
    // The answer kept for `keys`, or `find()`, then kept.
    template <class Find>
    Answer get(const Find& find, const Keys&... keys) {
        for (const auto& [kept, answer] : answers_)
            if (kept == std::tie(keys...)) return answer;
        Answer answer = find();
        if (answers_.size() >= Size) answers_.erase(answers_.begin());
        answers_.emplace_back(std::tuple<Keys...>(keys...), answer);
        return answer;
    }

  private:
    std::vector<std::pair<std::tuple<Keys...>, Answer>> answers_;
};

}  // namespace zelk::support
