// Record file engine: the cursors of a block kept as a whole and put back
// (a transaction that does not reach the journal).
#include <cstring>

#include "recfile_internal.h"

void cursors_keep(const RecFile* f, BlockCursors* c) {
  memcpy(c->pos, f->curPos, sizeof c->pos);
  memcpy(c->page, f->curPage, sizeof c->page);
  memcpy(c->index, f->curIndex, sizeof c->index);
  memcpy(c->gap, f->curGap, sizeof c->gap);
  memcpy(c->fragment, f->curFragment, sizeof c->fragment);
  memcpy(c->recNo, f->curRecNo, sizeof c->recNo);
  memcpy(c->lock, f->curLock, sizeof c->lock);
  memcpy(c->keyText, f->keyText, sizeof c->keyText);
  c->curRecord = f->curRecord;
  c->lockedRecord = f->lockedRecord;
}

void cursors_put_back(RecFile* f, const BlockCursors& c) {
  memcpy(f->curPos, c.pos, sizeof c.pos);
  memcpy(f->curPage, c.page, sizeof c.page);
  memcpy(f->curIndex, c.index, sizeof c.index);
  memcpy(f->curGap, c.gap, sizeof c.gap);
  memcpy(f->curFragment, c.fragment, sizeof c.fragment);
  memcpy(f->curRecNo, c.recNo, sizeof c.recNo);
  memcpy(f->curLock, c.lock, sizeof c.lock);
  memcpy(f->keyText, c.keyText, sizeof c.keyText);
  f->curRecord = c.curRecord;
  f->lockedRecord = c.lockedRecord;
}
