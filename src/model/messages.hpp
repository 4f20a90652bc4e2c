#pragma once
// Every text the tool shows its user, in one place. A text that needs values has its fixed
// parts here and is put together where the values are known.
#include <string_view>

namespace quarlo::msg {

// ---- start-up and version notice ----
inline constexpr std::string_view kRaceTook = "线路检测耗时: ";
inline constexpr std::string_view kCurrentVersion = "当前版本为:V";
inline constexpr std::string_view kLatestVersion = ",最新版本:V";
inline constexpr std::string_view kVersionUnknown = "Unknown ";
inline constexpr std::string_view kDownloadAt = "\n最新版下载地址:https://";
inline constexpr std::string_view kVersionLookupFailed = "获取版本失败";
inline constexpr std::string_view kCrashed = "程序异常退出";

// ---- discovery and race ----
inline constexpr std::string_view kSrvFailed = "查询SRV记录失败: 尝试修改DNS服务器 推荐修改为 114.114.114.114";
inline constexpr std::string_view kTryingDoh = "使用DoH尝试获取解析";
inline constexpr std::string_view kNoResolution = "无法获取解析，请检查网络连接";
inline constexpr std::string_view kDohPackFailed = "Failed to pack DNS query";
inline constexpr std::string_view kDohSendFailed = "Send query error";
inline constexpr std::string_view kDohUnpackFailed = "Failed to unpack DNS response";
inline constexpr std::string_view kRaceFailed = "线路检测失败将尝试使用默认线路";

// ---- API requests ----
inline constexpr std::string_view kRequestFailed = "请求失败";
inline constexpr std::string_view kJsonFailed = "解析JSON失败";
inline constexpr std::string_view kUnknownError = "未知错误";

// ---- test engine ----
inline constexpr std::string_view kNoSpeedUrl = "无法获取测速URL,使用默认URL, ";
inline constexpr std::string_view kNoTcpUrl = "无法获取TCPURL,使用默认TCPURL, ";
inline constexpr std::string_view kLocationsAbsent = "本地 locations.json 不存在\n正在从后端下载 locations.json";
inline constexpr std::string_view kLocationsPresent = "本地 locations.json 已存在,无需重新下载";
inline constexpr std::string_view kLocationsUndecodable = "无法解析JSON: ";
inline constexpr std::string_view kLocationsUnwritable = "无法写入文件: ";
inline constexpr std::string_view kLocationsUncreatable = "无法创建文件: ";
inline constexpr std::string_view kLocationsUnopenable = "无法打开文件: ";
inline constexpr std::string_view kLocationsUnreadable = "无法读取文件: ";
inline constexpr std::string_view kNoInterfaceAddress = "无法获取网卡IP,无法测试TCP延迟";
inline constexpr std::string_view kNoUsableAddress = "没有可用IP";
inline constexpr std::string_view kDescriptorShortage =
    " 个连接因本进程可用的文件描述符不足而未能建立,相关地址的结果不完整 (请提高 ulimit -n 或减小 -max)";
inline constexpr std::string_view kTaskFailed = "检测任务异常结束: ";
inline constexpr std::string_view kFewDescriptorsBefore = "文件描述符上限为 ";
inline constexpr std::string_view kFewDescriptorsAfter = ",低于 -max 所需,将减少同时检测的地址数 (请提高 ulimit -n)";
inline constexpr std::string_view kProbeLabel = "连通性检测: ";
inline constexpr std::string_view kSpeedLabel = "下载测速:   ";

// ---- dialogue ----
inline constexpr std::string_view kAsnFailed = "获取ASN信息失败,五秒后关闭";
inline constexpr std::string_view kPortFailed = "获取端口信息失败,五秒后关闭";
inline constexpr std::string_view kIataFailed = "获取IATA信息失败,五秒后关闭";
inline constexpr std::string_view kCandidatesFailed = "获取IP信息失败,五秒后关闭";
inline constexpr std::string_view kErrorDetail = "错误信息: ";
inline constexpr std::string_view kFilterPrompt = "输入AS、Port和IATA中间使用空格进行分割(不传入的参数填0)";
inline constexpr std::string_view kInputError = "输入错误,五秒后关闭";
inline constexpr std::string_view kNoAsn = "ASN不存在,";
inline constexpr std::string_view kNoPort = "端口不存在,";
inline constexpr std::string_view kNoIata = "IATA不存在,";
inline constexpr std::string_view kNoCandidatesBefore = "在 ";
inline constexpr std::string_view kNoCandidatesAfter = " 区域中无IP,五秒后程序退出";
// -explain.
inline constexpr std::string_view kTargetNotAFile = "测速文件地址未返回文件,测速结果将为 0.00: ";
inline constexpr std::string_view kDropCount = "丢弃原因 ";
inline constexpr std::string_view kDownloadFailureCount = "下载失败原因 ";
inline constexpr std::string_view kBytesDownloaded = "已下载字节数: ";
// -budget, before the downloads.
inline constexpr std::string_view kBudgetBefore = "下载流量上限: ";
inline constexpr std::string_view kBudgetMiddle = " 字节, 计划测速 ";
inline constexpr std::string_view kBudgetAfter = " 个IP";
inline constexpr std::string_view kAllInvalid = "   所有IP均无效,五秒后关闭";
inline constexpr std::string_view kAsnHeading = "ASN信息：\n";
inline constexpr std::string_view kPortHeading = "\n端口信息：\n";
inline constexpr std::string_view kIataHeading = "\nIATA信息：\n";

// ---- a run from a list (-f) ----
inline constexpr std::string_view kListUnopenable = "无法打开地址列表: ";
inline constexpr std::string_view kListLineBefore = "地址列表第 ";
inline constexpr std::string_view kListLineAfter = " 行有误: ";
inline constexpr std::string_view kListMoreBefore = "另有 ";
inline constexpr std::string_view kListMoreAfter = " 行有误";
inline constexpr std::string_view kListRefused = "地址列表有误,未进行任何检测";
inline constexpr std::string_view kListEmpty = "地址列表中没有地址,未进行任何检测";
inline constexpr std::string_view kListPortInvalid = "-port 须为 0 到 65535 (列表中未写端口的地址使用它,0 即 443)";
inline constexpr std::string_view kListCountBefore = "地址列表: ";
inline constexpr std::string_view kListCountAfter = " 个地址待检测";
inline constexpr std::string_view kNoLocationTable = "无法获取数据中心位置表,地区、国家和城市列留空: ";

// ---- result file and publishing ----
inline constexpr std::string_view kMkdirFailed = "创建文件夹失败: mkdir ";
inline constexpr std::string_view kResultDirCreated = "成功创建./result文件夹";
inline constexpr std::string_view kResultDirExists = "./result文件夹已存在";
inline constexpr std::string_view kSubFailed = "更新订阅IP失败";
inline constexpr std::string_view kSubUpdated = "订阅IP已更新,下方为订阅授权码";
inline constexpr std::string_view kSubPageBefore = "前往 ";
inline constexpr std::string_view kSubPageAfter = " 生成订阅";
// A GOST call whose reply is neither success nor, for a create, "already exists".
inline constexpr std::string_view kGostFailed = "error";

// ---- publishing to DNS ----
inline constexpr std::string_view kDnsFailed = "DNS发布失败: ";
inline constexpr std::string_view kDnsKeyUnreadable = "无法读取TSIG密钥文件: ";
inline constexpr std::string_view kDnsKeyMalformed = "TSIG密钥文件格式有误: ";
inline constexpr std::string_view kDnsKeyOpenBefore = "警告: TSIG密钥文件 ";
inline constexpr std::string_view kDnsKeyOpenMiddle = " 的权限为 ";
inline constexpr std::string_view kDnsKeyOpenAfter = ",其他用户也能读取密钥,建议执行 chmod 600 ";
inline constexpr std::string_view kDnsUnreachable = "无法连接DNS服务器 ";
inline constexpr std::string_view kDnsTimeoutBefore = "DNS服务器 ";
inline constexpr std::string_view kDnsTimeoutAfter = " 在 5 秒内没有应答";
inline constexpr std::string_view kDnsBadReply = "DNS服务器的应答有误: ";
inline constexpr std::string_view kDnsUnsigned = "DNS服务器的应答没有签名,不予采信,应答码 ";
inline constexpr std::string_view kDnsUnverified = "DNS服务器应答的签名无法验证,不予采信: ";
inline constexpr std::string_view kDnsBadSig = "服务器认为请求的签名无效 (BADSIG): 密钥内容与服务器上的不一致";
inline constexpr std::string_view kDnsBadKey = "服务器不认识此密钥 (BADKEY): 密钥名称或算法与服务器上的不一致";
inline constexpr std::string_view kDnsBadTimeBefore = "本机与服务器的时钟相差 ";
inline constexpr std::string_view kDnsBadTimeAfter = " 秒,超出允许的 300 秒 (BADTIME),请校准时钟";
inline constexpr std::string_view kDnsTsigError = "服务器拒绝了请求的签名,TSIG 错误码 ";
inline constexpr std::string_view kDnsRcodeOther = "服务器返回错误,应答码 ";
// RCODE -> what it means for an update, indexed by the code (RFC 1035, RFC 2136).
inline constexpr std::string_view kDnsRcodes[] = {
    "NOERROR",
    "服务器无法解析请求 (FORMERR)",
    "服务器内部错误 (SERVFAIL)",
    "名称不存在 (NXDOMAIN)",
    "服务器不支持此操作 (NOTIMP)",
    "服务器拒绝了请求 (REFUSED): 请检查区域是否允许此密钥更新该名称",
    "名称已存在 (YXDOMAIN)",
    "记录集已存在 (YXRRSET)",
    "记录集不存在 (NXRRSET)",
    "服务器对该区域没有权威,或此密钥无权更新 (NOTAUTH)",
    "名称不在所给的区域中 (NOTZONE)",
};
inline constexpr std::string_view kDnsNoneOnPortBefore = "DNS记录保持不变: 没有端口 ";
inline constexpr std::string_view kDnsNoneOnPortAfter = " 上的结果";
inline constexpr std::string_view kDnsNoneFastBefore = "DNS记录保持不变: 端口 ";
inline constexpr std::string_view kDnsNoneFastAfter = " 上没有下载速度达到 2000 KB/s 的结果";
inline constexpr std::string_view kDnsUnchanged = "DNS记录无需更新: ";
inline constexpr std::string_view kDnsPublished = "DNS记录已更新: ";

}  // namespace quarlo::msg
