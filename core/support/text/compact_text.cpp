// A heap text's block is exactly its length (no terminating zero: nothing
// here hands out a C string). Its pointer takes bytes 0-7 and its length
// bytes 8-14, written byte by byte so the layout does not depend on the
// machine's byte order; fifty-six bits of length is more than any text held
// in memory can need.

#include "core/support/text/compact_text.hpp"

#include <cstring>
#include <memory>
#include <ostream>

namespace tallyforge::support {
namespace {

constexpr std::size_t k_pointer_bytes = sizeof(char*);
constexpr std::size_t k_length_bytes = 7;

}  // namespace

CompactText::CompactText(std::string_view text) {
  if (text.size() <= k_inline_max) {
    if (!text.empty()) std::memcpy(m_bytes, text.data(), text.size());
    set_tag(static_cast<unsigned char>(text.size() + 1));
    return;
  }
  char* data = std::allocator<char>().allocate(text.size());
  std::memcpy(data, text.data(), text.size());
  std::memcpy(m_bytes, &data, k_pointer_bytes);
  std::size_t size = text.size();
  for (std::size_t i = 0; i < k_length_bytes; ++i) {
    m_bytes[k_pointer_bytes + i] = static_cast<char>(static_cast<unsigned char>(size >> (8 * i)));
  }
  set_tag(k_heap);
}

CompactText::CompactText(const std::optional<std::string>& text) : CompactText() {
  if (text) *this = CompactText(std::string_view(*text));
}

CompactText::CompactText(CompactText&& other) noexcept {
  std::memcpy(m_bytes, other.m_bytes, k_size);
  other.set_tag(k_absent);
}

CompactText& CompactText::operator=(const CompactText& other) {
  if (this == &other) return *this;
  if (other.tag() == k_heap) return *this = CompactText(other.view());
  reset();
  std::memcpy(m_bytes, other.m_bytes, k_size);
  return *this;
}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
  if (this == &other) return *this;
  reset();
  std::memcpy(m_bytes, other.m_bytes, k_size);
  other.set_tag(k_absent);
  return *this;
}

void CompactText::reset() noexcept {
  if (tag() == k_heap) std::allocator<char>().deallocate(heap_data(), heap_size());
  set_tag(k_absent);
}

char* CompactText::heap_data() const noexcept {
  char* data = nullptr;
  std::memcpy(&data, m_bytes, k_pointer_bytes);
  return data;
}

std::size_t CompactText::heap_size() const noexcept {
  std::size_t size = 0;
  for (std::size_t i = 0; i < k_length_bytes; ++i) {
    size |= std::size_t{static_cast<unsigned char>(m_bytes[k_pointer_bytes + i])} << (8 * i);
  }
  return size;
}

std::string_view CompactText::view() const noexcept {
  unsigned char t = tag();
  if (t == k_absent) return {};
  if (t == k_heap) return {heap_data(), heap_size()};
  return {m_bytes, static_cast<std::size_t>(t - 1)};
}

std::optional<std::string> CompactText::optional() const {
  if (!has_value()) return std::nullopt;
  return std::string(view());
}

std::ostream& operator<<(std::ostream& out, const CompactText& text) {
  if (!text.has_value()) return out << "nullopt";
  return out << text.view();
}

}  // namespace tallyforge::support
