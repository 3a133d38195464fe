#include "jobs.h"

namespace kelvane {

nlohmann::ordered_json jobJSON(const Job& j) {
  nlohmann::ordered_json o;
  o["id"] = j.ID;
  o["kind"] = j.Kind;
  o["title"] = j.Title;
  o["stage"] = j.Stage;
  o["pct"] = j.Pct;
  o["bytes"] = j.Bytes;
  o["done"] = j.Done;
  if (!j.Error.empty()) o["error"] = j.Error;
  if (!j.File.empty()) o["file"] = j.File;
  if (!j.Account.empty()) o["account"] = j.Account;
  if (!j.Note.empty()) o["note"] = j.Note;
  o["started"] = j.Started;
  if (j.Canceled) o["canceled"] = true;
  return o;
}

}  // namespace kelvane
