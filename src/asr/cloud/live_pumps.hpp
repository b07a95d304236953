// The event pumps of the cloud recognisers' live sessions, one per kind of
// session: the recogniser entries name them for a dictation's live session
// (`CloudAsrInfo::live_pump`), and the clients for a recording played into a
// live session at real-time pace. A new live recogniser adds its pump here.
#pragma once

#include "asr/cloud/registry.hpp"

namespace dovize::asr::cloud {

inline constexpr LivePump kSonioxPump{{"发送 Soniox ASR 保活消息失败: {}", "Failed to send Soniox ASR keepalive: {}"},
                                      {"读取 Soniox ASR 结果失败: {}", "Failed to read Soniox ASR result: {}"},
                                      {"Soniox ASR 在录音结束前提前结束", "Soniox ASR ended before recording finished"},
                                      {"Soniox ASR 错误: {}", "Soniox ASR error: {}"}};

inline constexpr LivePump kElevenLabsPump{
    {"发送 ElevenLabs ASR 保活消息失败: {}", "Failed to send ElevenLabs ASR keepalive: {}"},
    {"读取 ElevenLabs ASR 结果失败: {}", "Failed to read ElevenLabs ASR result: {}"},
    {"ElevenLabs ASR 在录音结束前提前结束", "ElevenLabs ASR ended before recording finished"},
    {"ElevenLabs ASR 错误: {}", "ElevenLabs ASR error: {}"}};

inline constexpr LivePump kOpenAiRealtimePump{
    {"发送 OpenAI Realtime ASR 保活消息失败: {}", "Failed to send OpenAI Realtime ASR keepalive: {}"},
    {"读取 OpenAI Realtime ASR 结果失败: {}", "Failed to read OpenAI Realtime ASR result: {}"},
    {"OpenAI Realtime ASR 在录音结束前提前结束", "OpenAI Realtime ASR ended before recording finished"},
    {"OpenAI Realtime ASR 错误: {}", "OpenAI Realtime ASR error: {}"}};

// Fun-ASR realtime sessions take 100 ms blocks.
inline constexpr LivePump kFunAsrPump{{"发送阿里云 ASR 保活消息失败: {}", "Failed to send Aliyun ASR keepalive: {}"},
                                      {"读取阿里云 ASR 结果失败: {}", "Failed to read Aliyun ASR result: {}"},
                                      {"阿里云 ASR 在录音结束前提前结束", "Aliyun ASR ended before recording finished"},
                                      {"阿里云 ASR 错误: {}", "Aliyun ASR error: {}"},
                                      4800};

inline constexpr LivePump kMemberPump{{"发送会员 ASR 保活消息失败: {}", "Failed to send member ASR keepalive: {}"},
                                      {"读取会员 ASR 结果失败: {}", "Failed to read member ASR result: {}"},
                                      {"会员 ASR 在录音结束前提前结束", "Member ASR ended before recording finished"},
                                      {"会员 ASR 错误: {}", "Member ASR error: {}"}};

}  // namespace dovize::asr::cloud
