// Names and texts of the setup program. It shares no code with the main program; what crosses is
// these names only (the single-instance id, the executable name, the product folders, the registry).
#pragma once

namespace installer {

constexpr const char* kProductName = "Skyhollow远程助手";
constexpr const char* kMainExe = "Brindleway.exe";
constexpr const char* kIconFile = "Brindleway.ico";
constexpr const char* kRuntimePackage = "vcredist_x86.exe";
constexpr const char* kSetupExe = "Brindleway_Setup.exe";
constexpr const char* kInstanceId = "5740AE9A-9A3C44B0A03E0636CE7E5625";
constexpr const char* kMakerFolder = "Marlowen";
constexpr const char* kProductFolder = "Brindleway";
constexpr const char* kStartMenuGroup = "Glimmerhall";
constexpr const char* kPublisher = "Marlowen";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brindleway";
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Brindleway";
constexpr const char* kUninstallArgument = "uninst";
// The game's presets file, kept with the user's data at uninstall.
constexpr const char* kGamePresetsFile = "GamePresets.xml";

constexpr const char* kInstallTitle = "Skyhollow远程助手V%1--安装";
constexpr const char* kUninstallTitle = "Skyhollow远程助手--卸载";
constexpr const char* kAccept = "接受";
constexpr const char* kReject = "拒绝";
constexpr const char* kInstall = "安装";
constexpr const char* kCancel = "取消";
constexpr const char* kProgressLabel = "安装进度";
constexpr const char* kStartAfterInstall = "安装完成后启动远程助手";
constexpr const char* kFinish = "完成";
constexpr const char* kUninstalling = "正在卸载...";
constexpr const char* kRunningInstallText = "Skyhollow远程助手正在运行中，请您先关闭Skyhollow远程助手再行安装！";
constexpr const char* kInstallCaption = "安装提示";
constexpr const char* kRunningUninstallText = "Skyhollow远程助手正在运行中，请您先关闭Skyhollow远程助手再行卸载！";
constexpr const char* kUninstallCaption = "卸载提示";
constexpr const char* kUninstallDoneText = "卸载完毕！";
constexpr const char* kUninstallDoneCaption = "系统提示";
// A run that could not do its work says so, with the folder it could not use and why.
constexpr const char* kInstallFailed = "Skyhollow远程助手安装失败。";
constexpr const char* kUninstallFailed = "Skyhollow远程助手卸载失败。";
constexpr const char* kInstallFolderRefused = "安装文件夹“%1”不是绝对路径，没有安装任何文件。";
constexpr const char* kUninstallFolderRefused = "安装文件夹“%1”不是绝对路径，没有删除任何文件。";
constexpr const char* kFolderNotFixed = "（未确定）";
constexpr const char* kFinishEndsSetup = "点击“完成”按钮结束安装。";
constexpr const char* kRootRefused = "无法使用平台文件夹：%1";

} // namespace installer
