// libtorrent 2.0.8's POSIX storage, the one it uses on 32-bit systems (its
// memory-mapped storage would run out of address space there), drops the
// file priorities a torrent is added with: until they are set again, a
// restored torrent's skipped files count as wanted. Its resume data is then
// refused ("mismatching file size" for a skipped file never created) and
// the check that follows reads the skipped files' share of their pieces
// from where the files would be instead of from the part file, so a piece
// shared by a skipped and a chosen file is lost for good once its peers are
// gone. The wrapper hands the priorities to the storage as soon as it
// exists, before libtorrent checks it.
#include "disk_io.h"

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>

#include <map>

namespace {

class PrioritiesKept final : public lt::disk_interface {
 public:
  explicit PrioritiesKept(std::unique_ptr<lt::disk_interface> inner) : inner_(std::move(inner)) {}

  lt::storage_holder new_torrent(lt::storage_params const &p, std::shared_ptr<void> const &torrent) override {
    lt::storage_holder held = inner_->new_torrent(p, torrent);
    lt::storage_index_t index = held;
    if (!p.priorities.empty()) {
      inner_->async_set_file_priority(index, p.priorities, [](lt::storage_error const &,
                                                              lt::aux::vector<lt::download_priority_t, lt::file_index_t>) {});
    }
    held_[index] = std::move(held);
    return lt::storage_holder(index, *this);
  }
  void remove_torrent(lt::storage_index_t index) override { held_.erase(index); }

  void async_read(lt::storage_index_t s, lt::peer_request const &r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const &)> h,
                  lt::disk_job_flags_t f) override {
    inner_->async_read(s, r, std::move(h), f);
  }
  bool async_write(lt::storage_index_t s, lt::peer_request const &r, char const *buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const &)> h,
                   lt::disk_job_flags_t f) override {
    return inner_->async_write(s, r, buf, std::move(o), std::move(h), f);
  }
  void async_hash(lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t f,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const &, lt::storage_error const &)> h) override {
    inner_->async_hash(s, piece, v2, f, std::move(h));
  }
  void async_hash2(lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t f,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const &, lt::storage_error const &)> h) override {
    inner_->async_hash2(s, piece, offset, f, std::move(h));
  }
  void async_move_storage(lt::storage_index_t s, std::string p, lt::move_flags_t f,
                          std::function<void(lt::status_t, std::string const &, lt::storage_error const &)> h) override {
    inner_->async_move_storage(s, std::move(p), f, std::move(h));
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_release_files(s, std::move(h));
  }
  void async_check_files(lt::storage_index_t s, lt::add_torrent_params const *resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const &)> h) override {
    inner_->async_check_files(s, resume, std::move(links), std::move(h));
  }
  void async_stop_torrent(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_stop_torrent(s, std::move(h));
  }
  void async_rename_file(lt::storage_index_t s, lt::file_index_t index, std::string name,
                         std::function<void(std::string const &, lt::file_index_t, lt::storage_error const &)> h) override {
    inner_->async_rename_file(s, index, std::move(name), std::move(h));
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const &)> h) override {
    inner_->async_delete_files(s, options, std::move(h));
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> h)
      override {
    inner_->async_set_file_priority(s, std::move(prio), std::move(h));
  }
  void async_clear_piece(lt::storage_index_t s, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> h) override {
    inner_->async_clear_piece(s, index, std::move(h));
  }
  void update_stats_counters(lt::counters &c) const override { inner_->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override { return inner_->get_status(s); }
  void abort(bool wait) override {
    held_.clear();
    inner_->abort(wait);
  }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  std::unique_ptr<lt::disk_interface> inner_;
  // The inner storages, each removed from the inner disk I/O when libtorrent
  // lets go of the one it was given.
  std::map<lt::storage_index_t, lt::storage_holder> held_;
};

}  // namespace

lt::disk_io_constructor_type disk_io_for_session() {
  if (sizeof(void *) >= 8) return lt::default_disk_io_constructor;
  return [](lt::io_context &ios, lt::settings_interface const &settings, lt::counters &counters) {
    return std::unique_ptr<lt::disk_interface>(
        new PrioritiesKept(lt::posix_disk_io_constructor(ios, settings, counters)));
  };
}
