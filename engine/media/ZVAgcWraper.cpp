/*
 * Wraps the Speex preprocessor to denoise audio frames and even out their level. Callers use the
 * three free functions: create, process frame by frame, delete.
 */
#include "ZVAgcWraper.h"

#include <speex/speex_preprocess.h>

#include <new>

agc_wraper::agc_wraper(int frameSize, int rate, float level) : m_frameSize(frameSize)
{
    m_state = speex_preprocess_state_init(frameSize, rate);
    if (!m_state)
        return;
    // speex_preprocess_ctl takes untyped pointers, so switches must be integers and levels floats.
    spx_int32_t on = 1, off = 0;
    float agcLevel = level, decay = 0.0f, dereverbLevel = 0.0f;
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &decay);
    speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &dereverbLevel);
}

agc_wraper::~agc_wraper()
{
    if (m_state)
        speex_preprocess_state_destroy(m_state);
}

void agc_wraper::Process(short* samples)
{
    if (m_state && samples)
        speex_preprocess_run(m_state, samples);
}

agc_wraper* agc_wraper_new(int frameSize, int rate, float level)
{
    // The level test is written as a negation so that NaN, which fails every comparison, is
    // refused too.
    if (frameSize < 1 || frameSize > 4096 || rate < 1 || rate > 48000 || !(level >= 1.0f && level <= 32767.0f))
        return nullptr;
    auto* agc = new (std::nothrow) agc_wraper(frameSize, rate, level);
    // A constructor cannot return failure, so a missing Speex state is detected here.
    if (agc && !agc->IsValid()) {
        delete agc;
        return nullptr;
    }
    return agc;
}

void agc_wraper_process(agc_wraper* agc, short* samples)
{
    if (agc)
        agc->Process(samples);
}

void agc_wraper_delete(agc_wraper* agc) { delete agc; }
