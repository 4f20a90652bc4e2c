#include "menu/dialogue.hpp"

#include <iostream>
#include <string>

#include "api/api.hpp"
#include "menu/display.hpp"
#include "menu/filter.hpp"
#include "menu/gost_step.hpp"
#include "menu/input.hpp"
#include "menu/result_file.hpp"
#include "menu/sub_step.hpp"
#include "model/var.hpp"
#include "quarlo/quarlo.hpp"

namespace quarlo::menu {

namespace {

Ending fatal(const std::string& line, const Err& err = std::nullopt) {
  std::cout << line << '\n';
  if (err) std::cout << "错误信息: " << *err << '\n';
  return Ending::Fatal;
}

}  // namespace

boost::asio::awaitable<Ending> runDialogue(std::istream& in) {
  const auto& o = model::options();

  Catalogues catalogues;
  auto asns = co_await api::ASNInfo();
  if (asns.err) co_return fatal("获取ASN信息失败,五秒后关闭", asns.err);
  catalogues.asns = std::move(asns.value);
  auto ports = co_await api::PortInfo();
  if (ports.err) co_return fatal("获取端口信息失败,五秒后关闭", ports.err);
  catalogues.ports = std::move(ports.value);
  auto iatas = co_await api::IATAInfo();
  if (iatas.err) co_return fatal("获取IATA信息失败,五秒后关闭", iatas.err);
  catalogues.iatas = std::move(iatas.value);

  std::cout << catalogueText(catalogues);

  Filter filter{o.asn, o.port, o.iata};
  if (o.gui) {
    std::cout << "输入AS、Port和IATA中间使用空格进行分割(不传入的参数填0)" << std::endl;
    auto typed = readFilter(in);
    if (!typed) co_return fatal("输入错误,五秒后关闭");
    filter = std::move(*typed);
  }
  if (auto refused = rejectFilter(filter, catalogues)) co_return fatal(*refused);

  // Arguments of a co_await are built beforehand, as named objects: g++ 12 may destroy
  // temporaries that live inside a co_await expression twice.
  std::string asnText = std::to_string(filter.asn), portText = std::to_string(filter.port), iata = filter.iata;
  auto candidates = co_await api::IPInfo(std::move(asnText), std::move(portText), std::move(iata));
  if (candidates.err) co_return fatal("获取IP信息失败,五秒后关闭", candidates.err);
  if (candidates.value.empty()) co_return fatal(noCandidatesLine(filter));

  auto run = co_await engine::Quarlo(std::move(candidates.value), o.max, o.speedtest);
  if (run.err) {
    // Only the location table can fail the run; there is nothing to write or publish then.
    std::cout << *run.err << '\n';
    co_return Ending::Returned;
  }
  if (run.value.empty()) co_return fatal("   所有IP均无效,五秒后关闭");
  const std::vector<model::Result>& results = run.value;

  // The file stays open until the dialogue returns, through both publishing steps.
  const ResultFile file = ResultFile::write(resultFileName(filter), resultTable(results));
  if (!file.isOpen()) co_return Ending::Returned;
  if (o.gost) co_await publishToGost(results);
  if (o.sub) co_await publishSubscription(results);
  co_return Ending::Returned;
}

}  // namespace quarlo::menu
