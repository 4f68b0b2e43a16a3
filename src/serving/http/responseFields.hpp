// A response's own fields as they go on the wire: "Name: value\r\n" lines in the order they
// were set, held inside the response while they are few and short, so an ordinary reply's
// fields cost no allocation. Names and values are checked by whoever sets them.
#pragma once

#include <string_view>

#include <boost/container/small_vector.hpp>

namespace brontavel::serving {

class ResponseFields {
 public:
  // Replaces every field of that name (in any case) with this one, placed last.
  void set(std::string_view name, std::string_view value);
  bool has(std::string_view name) const;
  std::string_view lines() const { return {lines_.data(), lines_.size()}; }
  // Drops them all and any memory they took beyond the response's own room.
  void release() noexcept;

 private:
  // A download's Content-Type line, or an error reply's two, fit in here.
  static constexpr std::size_t inlineBytes = 96;
  boost::container::small_vector<char, inlineBytes> lines_;
};

}  // namespace brontavel::serving
