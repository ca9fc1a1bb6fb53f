/*
 * Writes the whole history as one document chunk, followed by the bytes of any queued changes. The
 * history must be in memory and the open change committed before the first column is filled.
 * Change rows and op rows each go into a set of parallel columns, one append per row, so entry n
 * of each per-row column belongs to row n; lists are a count per row plus a flat column. Actor
 * numbers pass through one table sorted by bytes, shared by both sets.
 */
#include "crdt/document.hpp"

#include <algorithm>

#include "crdt/document_base.hpp"
#include "platform/error.hpp"

namespace qb::crdt {

namespace {

// Columns of at least this many bytes are stored compressed.
constexpr size_t kDeflateFrom = 256;

}  // namespace

std::string Document::save() {
  // A document not read yet gives back the very bytes it was opened from.
  if (lazy_) return lazy_->bytes;
  // While base_ is set, objects_ holds only the maps taken in so far; without this call the others
  // would be left out of the file.
  load_all();
  ensure_committed();
  // Actor table: every author, sorted by bytes (ops only name authors' op ids).
  std::vector<uint32_t> used;
  for (uint32_t a = 0; a < actors_.size(); ++a)
    if (!changes_by_actor_[a].empty()) used.push_back(a);
  std::sort(used.begin(), used.end(), [&](uint32_t a, uint32_t b) { return actors_[a] < actors_[b]; });
  // Document number to file number: with actors c, a, b where c wrote nothing, used is {1, 2} and
  // the table {0, 0, 1}. A non-author also reads as 0, so only authors may be looked up.
  std::vector<uint32_t> sorted_index(actors_.size(), 0);
  for (uint32_t i = 0; i < used.size(); ++i) sorted_index[used[i]] = i;

  std::string content;
  put_uleb(content, used.size());
  for (uint32_t a : used) put_bytes(content, actors_[a]);
  put_uleb(content, heads_.size());
  for (const Hash& h : heads_) content.append(reinterpret_cast<const char*>(h.data()), 32);

  std::vector<std::pair<uint32_t, std::string>> ccols;
  {
    RleEncoder<uint64_t> actor, dgroup, emeta;
    DeltaEncoder seq, maxop, time, dindex;
    RleEncoder<std::string> message;
    std::string eraw;
    for (const ChangeRec& c : changes_) {
      actor.append(sorted_index[c.actor]);
      seq.append(static_cast<int64_t>(c.seq));
      maxop.append(static_cast<int64_t>(c.max_op));
      time.append(c.time);
      if (c.message.empty()) {
        message.append_null();
      } else {
        message.append(c.message);
      }
      // Dependencies {0, 1}, {} and {2} are written as counts 2, 0, 1 and indexes 0, 1, 2.
      dgroup.append(c.dep_rows.size());
      for (uint32_t d : c.dep_rows) dindex.append(d);
      // Length in the upper bits, type code in the low four: 5 bytes give 5 * 16 + 7 = 87, and an
      // empty extra still writes 7 to keep the rows aligned.
      emeta.append((uint64_t{c.extra.size()} << 4) | 7);
      eraw.append(c.extra);
    }
    ccols.emplace_back(detail::kChActor, actor.finish());
    ccols.emplace_back(detail::kChSeq, seq.finish());
    ccols.emplace_back(detail::kChMaxOp, maxop.finish());
    ccols.emplace_back(detail::kChTime, time.finish());
    ccols.emplace_back(detail::kChMessage, message.finish());
    ccols.emplace_back(detail::kChDepsGroup, dgroup.finish());
    ccols.emplace_back(detail::kChDepsIndex, dindex.finish());
    ccols.emplace_back(detail::kChExtraMeta, emeta.finish());
    ccols.emplace_back(detail::kChExtraRaw, std::move(eraw));
  }

  std::vector<std::pair<uint32_t, std::string>> ocols;
  {
    std::vector<std::pair<OpId, const Object*>> objs;
    objs.reserve(objects_.size());
    for (const auto& [id, o] : objects_)
      if (id.counter != 0) objs.emplace_back(id, &o);
    std::sort(objs.begin(), objs.end(), [&](const auto& a, const auto& b) { return lamport_less(a.first, b.first); });
    // The root goes in front after the sort, and SavedMaps refuses maps that are not in Lamport
    // order.
    objs.insert(objs.begin(), {OpId{0, 0}, &objects_.at(OpId{0, 0})});

    RleEncoder<uint64_t> obj_actor, obj_ctr, id_actor, action, meta, sgroup, sactor;
    RleEncoder<std::string> key;
    DeltaEncoder id_ctr, sctr;
    BoolEncoder insert;
    std::string raw;
    std::vector<OpId> succ;
    for (const auto& [oid, obj] : objs) {
      const Object& o = *obj;
      for (const auto& [name, list] : o.in_order()) {
        const std::string& k = *name;
        for (uint32_t i : *list) {
          const Op& op = ops_[i];
          if (oid.counter == 0) {
            obj_actor.append_null();
            obj_ctr.append_null();
          } else {
            obj_actor.append(sorted_index[oid.actor]);
            obj_ctr.append(oid.counter);
          }
          key.append(k);
          id_actor.append(sorted_index[op.id.actor]);
          id_ctr.append(static_cast<int64_t>(op.id.counter));
          insert.append(false);
          action.append(op.action);
          // Values lie end to end in `raw` in row order, and a reader finds each by adding up the
          // lengths before it.
          meta.append(encode_scalar(op.value, raw));
          succ.clear();
          // op.succ holds positions in ops_, which mean nothing in a file, so op ids are written,
          // in Lamport order. A delete without a row of its own is recorded only here.
          for (uint32_t s : op.succ) succ.push_back(ops_[s].id);
          std::sort(succ.begin(), succ.end(), [&](const OpId& a, const OpId& b) { return lamport_less(a, b); });
          sgroup.append(succ.size());
          for (const OpId& s : succ) {
            sactor.append(sorted_index[s.actor]);
            sctr.append(static_cast<int64_t>(s.counter));
          }
        }
      }
    }
    ocols.emplace_back(detail::kObjActor, obj_actor.finish());
    ocols.emplace_back(detail::kObjCtr, obj_ctr.finish());
    ocols.emplace_back(detail::kKeyStr, key.finish());
    ocols.emplace_back(detail::kIdActor, id_actor.finish());
    ocols.emplace_back(detail::kIdCtr, id_ctr.finish());
    ocols.emplace_back(detail::kInsert, insert.finish());
    ocols.emplace_back(detail::kAction, action.finish());
    ocols.emplace_back(detail::kValMeta, meta.finish());
    ocols.emplace_back(detail::kValRaw, std::move(raw));
    ocols.emplace_back(detail::kSuccGroup, sgroup.finish());
    ocols.emplace_back(detail::kSuccActor, sactor.finish());
    ocols.emplace_back(detail::kSuccCtr, sctr.finish());
  }
  std::string cmeta, cdata, ometa, odata;
  detail::write_columns(cmeta, cdata, ccols, kDeflateFrom);
  detail::write_columns(ometa, odata, ocols, kDeflateFrom);
  // The descriptions of both column sets come before the data of either, change columns first each
  // time.
  content.append(cmeta);
  content.append(ometa);
  content.append(cdata);
  content.append(odata);
  // One row number per head, in the order of the hashes near the start, so the nth number belongs
  // to the nth head.
  for (const Hash& h : heads_) put_uleb(content, change_index_.at(h));

  std::string out = make_chunk(kChunkDocument, content);
  // Queued changes are not in changes_ and so not in the columns; they follow as they are, where
  // with_saved_columns looks for appended changes.
  for (const Change& c : queue_) out.append(c.bytes);
  return out;
}

}  // namespace qb::crdt
