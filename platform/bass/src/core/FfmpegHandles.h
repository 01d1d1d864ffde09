/*
 * Ties each FFmpeg object to a unique_ptr whose deleter calls the matching FFmpeg free function,
 * so an object is released however its owner goes away. Those functions take the address of a
 * pointer and null it; here that is the deleter's own parameter, which is why each one can pass
 * &context or the like.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace bassimpl {

// Thin owners of the FFmpeg objects a decode stream holds.
struct FormatCloser
{
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer
{
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct IoFreer
{
    void operator()(AVIOContext* io) const
    {
        // avio_context_free leaves the buffer alone, and FFmpeg may have replaced the one first
        // given to it, so the current one is freed through the context while that still exists.
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct PacketFreer
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

struct ResamplerFreer
{
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using IoPtr = std::unique_ptr<AVIOContext, IoFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;

} // namespace bassimpl
