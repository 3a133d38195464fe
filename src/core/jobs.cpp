#include "jobs.h"

namespace kelvane {

std::string_view jobKindName(JobKind kind) {
  switch (kind) {
    case JobKind::setup: return "setup";
    case JobKind::download: return "download";
    case JobKind::install: return "install";
  }
  return "";
}

std::string_view jobStageName(JobStage stage) {
  switch (stage) {
    case JobStage::queued: return "queued";
    case JobStage::ipatool: return "ipatool";
    case JobStage::appleDownload: return "apple-download";
    case JobStage::appleVerify: return "apple-verify";
    case JobStage::appleExtract: return "apple-extract";
    case JobStage::appleInstall: return "apple-install";
    case JobStage::appleService: return "apple-service";
    case JobStage::download: return "download";
    case JobStage::connect: return "connect";
    case JobStage::upload: return "upload";
    case JobStage::install: return "install";
    case JobStage::done: return "done";
    case JobStage::canceled: return "canceled";
  }
  return "";
}

void markCanceled(Job& job) {
  job.Done = true;
  job.Canceled = true;
  job.Stage = JobStage::canceled;
}

nlohmann::ordered_json jobJSON(const Job& j) {
  nlohmann::ordered_json o;
  o["id"] = j.ID;
  o["kind"] = jobKindName(j.Kind);
  o["title"] = j.Title;
  o["stage"] = jobStageName(j.Stage);
  o["pct"] = j.Pct;
  o["bytes"] = j.Bytes;
  o["done"] = j.Done;
  if (!j.Error.empty()) o["error"] = j.Error;
  if (!j.File.empty()) o["file"] = j.File;
  if (!j.Account.empty()) o["account"] = j.Account;
  if (!j.Note.empty()) o["note"] = j.Note;
  if (j.AppID > 0) o["appId"] = j.AppID;
  if (!j.MinIOS.empty()) o["minIos"] = j.MinIOS;
  if (!j.Step.empty()) o["step"] = j.Step;
  o["started"] = j.Started;
  if (j.Canceled) o["canceled"] = true;
  return o;
}

}  // namespace kelvane
