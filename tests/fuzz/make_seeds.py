#!/usr/bin/env python3
"""Writes the seed corpus: realistic sessions in the byte format that
engine_fuzz.cpp and fx_fuzz.cpp decode, and small vexdeck session folders
packed the way session_fuzz.cpp unpacks them. Run from anywhere; rewrites
corpus/engine, corpus/fx and corpus/session next to this file."""
import io
import json
import math
import os
import struct
import wave

HERE = os.path.dirname(os.path.abspath(__file__))

# Indices into the targets' tables.
RATE = {48000: 0, 44100: 1, 8000: 2, 22050: 3, 160: 4, 1000: 5, 96000: 0xf9, 384000: 0xf8}
BLOCK = {256: 0, 64: 1, 128: 2, 512: 3, 1024: 4, 1: 5, 32: 6}
FX_RATE = {44100: 0, 48000: 1, 8000: 2, 96000: 3, 160: 4, 384000: 5}

P = dict(DRIVE=0, BITS=1, DS=2, FTYPE=3, CUTOFF=4, RESO=5, DTIME=6, DFB=7, DTONE=8,
         DPING=9, DMIX=10, VSIZE=11, VDAMP=12, VMIX=13, MASTER=14, DRVON=15,
         FLTON=16, DLYON=17, REVON=18)
TP = dict(COMPI=0, COMPE=1, MON=2, INGAIN=3, OUTVOL=4, MET=5, BPM=6, BEATS=7,
          CLICK=8, WIND=9, ARM=10, IN=14, VOL=18, PAN=22, MUTE=26, SCRUB=30, MICMON=31)
TC = dict(PLAY=1, STOP=2, REC=3, FF=4, REW=5, PAUSE=6, LOCATE=7, UNDO=8, CLEAR=9)


def val(x):
    return b'\xff' + struct.pack('<f', x)


def num(v):
    if -16 <= v < 0xf0 - 16:
        return bytes([v + 16])
    return b'\xf8' + struct.pack('<i', v)


class S:
    def __init__(self, rate=48000, block=256):
        self.b = bytearray([RATE[rate], BLOCK[block]])

    def render(self, k=1):
        while k > 0:
            m = min(k, 16)
            self.b += bytes([0, m - 1])
            k -= m
        return self

    def note(self, n, v=100):
        self.b += b'\x02' + num(n) + num(v)
        return self

    def off(self, n):
        self.b += b'\x03' + num(n)
        return self

    def cc(self, c, v):
        self.b += b'\x04' + num(c) + num(v)
        return self

    def tape(self, cmd, arg=0):
        self.b += bytes([7, TC[cmd]])
        if -1 <= arg <= 4:
            self.b += bytes([arg + 1])
        else:
            self.b += b'\xc0' + struct.pack('<i', arg)
        return self

    def fx(self, name, x):
        self.b += bytes([8, P[name]]) + val(x)
        return self

    def tp(self, name, x, track=0):
        self.b += bytes([9, TP[name] + track]) + val(x)
        return self

    def lfo(self, i, x):
        self.b += bytes([10, i]) + val(x)
        return self

    def slot(self, idx, n, kind=0):
        self.b += bytes([12, idx + 1, kind]) + struct.pack('<H', n)
        return self

    def slotp(self, idx, i, x):
        self.b += bytes([11, idx + 1, i]) + val(x)
        return self

    def config(self, kit, mv, base, bend):
        self.b += b'\x0d' + num(kit) + num(mv) + num(base) + val(bend)
        return self

    def load(self, track, n, mult=1):
        # n * mult frames (mult 1..16); the target picks the content
        self.b += bytes([14, track + 1, (mult - 1) % 16]) + struct.pack('<H', n)
        return self

    def push(self, n, sine=True):
        k = 0x42 if sine else 0x41  # 0x42: sine at full scale, 0x41: noise
        self.b += bytes([16, k]) + struct.pack('<H', n)
        return self

    def live(self, blocks, n):
        for _ in range(blocks):
            self.push(n).render(1)
        return self

    def status(self):
        self.b += bytes([17, 4 + 36, 18, 4 + 56])
        return self

    def voice(self, e, s, pos, inc, loop, rev, n):
        self.b += bytes([19]) + struct.pack('<H', e) + num(s) + bytes([0])
        self.b += b'\xff' + struct.pack('<d', pos) + b'\xff' + struct.pack('<d', inc)
        self.b += bytes([loop, rev]) + val(0.5) + val(1.0) + val(0.8) + val(0.7) + val(0.7)
        self.b += num(n) + bytes([0])
        return self


def engine_seeds():
    out = {}
    # Recording a take from live input, stop, undo, redo, play it back.
    s = S().tp('ARM', 1).tape('REC').live(60, 256).tape('STOP').live(8, 256)
    s.tape('UNDO').render(2).tape('UNDO').render(2).tape('LOCATE', 0).tape('PLAY').render(40)
    out['record_undo_redo'] = s
    # Punch in and out with latency offsets on two tracks, left and right.
    s = S(44100, 128).tp('COMPI', 300).tp('COMPE', 600).tp('ARM', 1, 1).tp('IN', 0, 0)
    s.tp('IN', 1, 1).tp('ARM', 1, 0).load(0, 20000).tape('PLAY').live(20, 128)
    s.tape('REC').live(40, 128).tape('PLAY').live(20, 128).tape('STOP').render(10).status()
    out['punch_offsets'] = s
    # Every effect on over a loaded tape with voices and the metronome.
    s = S().load(0, 30000, 4).load(1, 30000, 3)
    for k, x in [('DRVON', 1), ('DRIVE', 0.6), ('BITS', 10), ('DS', 3), ('FLTON', 1),
                 ('FTYPE', 1), ('CUTOFF', 1200), ('RESO', 0.7), ('DLYON', 1), ('DTIME', 0.3),
                 ('DFB', 0.6), ('DTONE', 0.5), ('DPING', 1), ('DMIX', 0.5), ('REVON', 1),
                 ('VSIZE', 0.9), ('VDAMP', 0.4), ('VMIX', 0.4)]:
        s.fx(k, x)
    s.tp('MET', 1).tp('CLICK', 0.7).tp('BPM', 140).slot(1, 4000).slot(0, 9000, 4)
    s.config(1, 8, 36, 2.0).tape('PLAY')
    for i in range(30):
        s.note(36 + i % 5, 90).render(2).status()
    s.fx('FTYPE', 2).render(10).fx('DLYON', 0).fx('REVON', 0).tape('STOP').render(200)
    out['effects_voices_metronome'] = s
    # Winding with its sound, locate, pause, clear and undo.
    s = S(48000, 64).load(0, 60000, 16).load(2, 40000, 8).tp('SCRUB', 1).tp('WIND', 60)
    s.tape('FF').render(100).tape('REW').render(100).tape('LOCATE', 48000).tape('PLAY')
    s.render(20).tape('PAUSE').render(5).tape('PAUSE').render(5).tape('CLEAR', 2).render(2)
    s.tape('UNDO').render(4).tape('STOP').render(20)
    out['winding_locate_clear'] = s
    # Melodic voices with an LFO, controllers and bend; status and the kernel.
    s = S(96000, 512).slot(0, 20000, 0).slotp(0, 7, 1).slotp(0, 15, 0.2).slotp(0, 16, 0.8)
    s.lfo(0, 1).lfo(1, 6).lfo(3, 0.5).config(0, 4, 36, 12)
    for i in range(12):
        s.note(48 + i, 70 + i).cc(1, i * 10).render(1)
    s.cc(64, 127).off(50).cc(64, 0).cc(120, 0).status()
    s.voice(5000, 0, 0.0, 1.5, 1, 0, 256).voice(5000, 100, 10.0, -0.5, 0, 1, 64)
    s.render(4)
    out['voices_lfo_kernel'] = s
    # A tiny rate and single-frame blocks; input pushed in odd sizes.
    s = S(8000, 1).tp('ARM', 1, 3).tape('REC')
    for n in (1, 7, 3, 600, 2, 1):
        s.push(n).render(3)
    s.tape('STOP').render(16).status()
    out['tiny_blocks'] = s
    # Long take at a high rate with large blocks, then reset.
    s = S(384000, 1024).tp('ARM', 1).tp('MON', 0).tape('REC').live(30, 1024).tape('STOP')
    s.render(8).b += bytes([15])
    s.render(2)
    out['high_rate_reset'] = s
    return {k: bytes(v.b) for k, v in out.items()}


def fx_block(ch, n, shape, params=()):
    b = bytearray([len(params)])
    for i, x in params:
        b += bytes([i]) + val(x)
    b += bytes([0]) + bytes([0]) + struct.pack('<H', n) + bytes([shape])
    return b


def fx_seeds():
    out = {}
    sine = 64  # shape 0 (sine) at amplitude 1.0
    b = bytearray([FX_RATE[44100]])
    for i in range(40):
        b += fx_block(0, 512, sine)
    for i in range(40):
        b += fx_block(0, 1024, 3 + 0)  # silence: tails ring out
    out['full_chain_tail'] = b
    b = bytearray([FX_RATE[48000]])
    for i, (p, x) in enumerate([(3, 1), (3, 2), (3, 0), (4, 300), (5, 1), (6, 0.02),
                                (9, 0), (11, 0.2), (14, 2.0), (1, 4), (2, 8), (0, 1.0)]):
        b += fx_block(0, 100 + 37 * i, sine, [(p, x)])
    out['parameter_sweep'] = b
    b = bytearray([FX_RATE[8000]])
    for n in (1, 3, 1023, 1024, 1025, 2047, 0):
        b += fx_block(0, n, 2 | 64)
    out['odd_lengths'] = b
    return out


# vexdeck sessions: session.json as the deck saves it, then the track and
# undo WAVs, each piece after the separator session_fuzz.cpp splits on.
SEP = b'\n--file--\n'
FX_DEFAULTS = dict(drive=0, bits=16, downsample=1, filter_type=0, cutoff=18000, resonance=0,
                   delay_time=0, delay_feedback=0, delay_tone=0, ping_pong=0, delay_mix=0,
                   reverb_size=0, reverb_damp=0, reverb_mix=0, master=1, drive_on=0,
                   filter_on=0, delay_on=0, reverb_on=0)
TAPE_DEFAULTS = dict(punch_offset=0, record_offset=0, monitor=1, input_gain=1, output_volume=1,
                     metronome=0, bpm=120, beats=4, click=0, wind_speed=30, winding_sound=0,
                     mic_monitor=0)


def wav16(rate, frames, freq):
    b = io.BytesIO()
    w = wave.open(b, 'wb')
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(b''.join(struct.pack('<h', int(12000 * math.sin(2 * math.pi * freq * i / rate)))
                           for i in range(frames)))
    w.close()
    return b.getvalue()


def session(rate, head, frames, fx=None, tape=None, undo=None, gen=1, entries=None):
    tracks, files = [], []
    for t, n in enumerate(frames):
        tr = dict(volume=0.8, pan=[-0.5, 0.5, 0, 0.25][t], mute=0, arm=0, input=2, frames=n,
                  file=None)
        if n:
            tr['file'] = 'track%d.%d.wav' % (t + 1, gen)
        tracks.append(tr)
        files.append(wav16(rate, n, 220 * (t + 1)) if n else b'')
    j = dict(format='vexdeck-session', version=1, generation=gen, rate=rate, head=head,
             fx=dict(FX_DEFAULTS, **(fx or {})), tape=dict(TAPE_DEFAULTS, **(tape or {})),
             tracks=tracks)
    undo_files = [b''] * 4
    if undo:
        state, ut = undo
        j['undo'] = dict(state=state, tracks={})
        for t, n in ut.items():
            e = dict(frames=n, file=None)
            if n:
                e['file'] = 'undo%d.%d.wav' % (t, gen)
                undo_files[t - 1] = wav16(rate, n, 110 * t)
            j['undo']['tracks'][str(t)] = e
    pieces = [(json.dumps(j, indent=2) + '\n').encode()] + files
    if undo or entries:
        pieces += undo_files
    if entries:
        # What each name is instead of a regular file (session_fuzz.cpp):
        # 1 link outside, 2 link to /dev/zero, 3 dangling link, 4 FIFO,
        # 5 folder.
        pieces.append(bytes(entries))
    while len(pieces) > 1 and not pieces[-1]:
        pieces.pop()
    return SEP.join(pieces)


def session_seeds():
    out = {}
    out['new_48k'] = session(48000, 0, [0, 0, 0, 0])
    out['two_tracks_effects_8k'] = session(
        8000, 120, [300, 0, 150, 0],
        fx=dict(drive=1.5, drive_on=1, filter_type=1, cutoff=1200, resonance=0.4, filter_on=1,
                delay_time=0.25, delay_feedback=0.5, delay_mix=0.6, delay_on=1,
                reverb_size=0.7, reverb_mix=0.4, reverb_on=1),
        tape=dict(metronome=1, bpm=96, click=0.5, punch_offset=-64, record_offset=32))
    out['undoable_take_8k'] = session(8000, 40, [200, 90, 0, 0],
                                      undo=('undoable', {1: 120, 2: 0}), gen=1)
    out['undone_four_tracks_44k'] = session(44100, 1000, [64, 128, 32, 256],
                                            undo=('undone', {3: 48}), gen=1)
    # Hostile folders: links and special files where the deck reads and
    # where a save writes.
    take = dict(undo=('undoable', {1: 120, 2: 0}), gen=1)
    out['links_where_a_save_writes_8k'] = session(8000, 40, [200, 90, 0, 0],
                                                  entries=[0] * 9 + [1, 3, 1, 4], **take)
    out['track_links_outside_8k'] = session(8000, 40, [200, 90, 0, 0], entries=[0, 1], **take)
    out['undo_links_to_dev_zero_8k'] = session(8000, 40, [200, 90, 0, 0],
                                               entries=[0] * 5 + [2], **take)
    out['session_json_is_a_fifo'] = session(8000, 0, [0, 0, 0, 0], entries=[4])
    out['next_undo_name_is_a_folder_8k'] = session(8000, 40, [200, 90, 0, 0],
                                                   entries=[0] * 12 + [5], **take)
    return out


def write(sub, seeds):
    d = os.path.join(HERE, 'corpus', sub)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


write('engine', engine_seeds())
write('fx', fx_seeds())
write('session', session_seeds())
