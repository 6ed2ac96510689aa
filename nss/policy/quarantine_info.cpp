// QuarantineInfo's archive form: the standard text archive for writing, and
// a text archive with length checks for reading (see RecordIArchive).
#include "nss/policy/quarantine_info.h"

#include <istream>
#include <sstream>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

// The reading archive is a text archive of our own type, so the library's
// reading code has to be instantiated for it here.
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace {

const unsigned int kArchiveFlags =
    boost::archive::no_header | boost::archive::no_codecvt;

// The text archive reader with one difference: the standard reader sizes a
// string or a list from the length it reads before it reads the contents, so
// one damaged digit can ask for terabytes. Here every length is checked
// against the size of the whole input first (a list element takes at least
// two characters, a string's bytes are in the input), and a string that
// ends early is an error rather than a short string. The format is the
// standard one.
class RecordIArchive
    : public boost::archive::text_iarchive_impl<RecordIArchive> {
  typedef boost::archive::text_iarchive_impl<RecordIArchive> Base;
  friend class boost::archive::detail::interface_iarchive<RecordIArchive>;
  friend class boost::archive::load_access;
  friend class boost::archive::detail::common_iarchive<RecordIArchive>;
  friend class boost::archive::basic_text_iarchive<RecordIArchive>;
  friend Base;

 public:
  RecordIArchive(std::istream& in, uint64_t length)
      : Base(in, kArchiveFlags), m_length(length) {}

 protected:
  using Base::load;

  void load(std::string& text) {
    std::size_t size = 0;
    Base::load(size);
    CheckLength(size);
    is.get();  // the blank between the length and the bytes
    text.resize(size);
    if (size > 0 &&
        !is.read(&text[0], static_cast<std::streamsize>(size))) {
      Fail();
    }
  }

  void load(boost::serialization::collection_size_type& count) {
    std::size_t value = 0;
    Base::load(value);
    CheckLength(value);
    count = boost::serialization::collection_size_type(value);
  }

 private:
  void CheckLength(uint64_t value) const {
    if (value > m_length) Fail();
  }
  [[noreturn]] static void Fail() {
    boost::serialization::throw_exception(boost::archive::archive_exception(
        boost::archive::archive_exception::input_stream_error));
  }

  const uint64_t m_length;
};

}  // namespace

namespace boost {
namespace archive {
template class detail::archive_serializer_map<RecordIArchive>;
template class basic_text_iarchive<RecordIArchive>;
template class text_iarchive_impl<RecordIArchive>;
}  // namespace archive
}  // namespace boost

namespace quvex {
namespace nss {

template <class Archive>
void QuarantineInfo::serialize(Archive& archive, const unsigned int version) {
  archive & m_original_path;
  archive & m_nss_metadata;
  archive & m_code;
  archive & m_viruses;
  archive & m_daemon_report;
  archive & m_size;
  archive & m_put_time;
  archive & m_mode;
}

std::string SaveQuarantineRecord(const QuarantineInfo& info) {
  std::ostringstream out;
  {
    // The archive writes its closing line end when it is destroyed.
    boost::archive::text_oarchive archive(out, kArchiveFlags);
    archive << info;
  }
  return out.str();
}

void LoadQuarantineRecord(std::istream& in, uint64_t length,
                          QuarantineInfo& info) {
  RecordIArchive archive(in, length);
  archive >> info;
}

}  // namespace nss
}  // namespace quvex
