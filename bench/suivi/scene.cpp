#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

namespace suivi::bench {

namespace {

struct Person {
    float x = 0, y = 0;    // world position of the feet (bottom centre)
    float vx = 0, vy = 0;
    float height = 120;
    cv::Scalar colour;
    cv::Scalar colour2;
    int away = 0;          // images left before coming back, 0 when present
};

cv::Mat world_texture(cv::Size size, std::mt19937& rng) {
    cv::Mat small(size.height / 8, size.width / 8, CV_8UC3);
    cv::randu(small, 0, 255);
    cv::Mat world;
    cv::resize(small, world, size, 0, 0, cv::INTER_CUBIC);
    std::uniform_int_distribution<int> px(0, size.width - 1);
    std::uniform_int_distribution<int> py(0, size.height - 1);
    std::uniform_int_distribution<int> len(8, 60);
    std::uniform_int_distribution<int> col(0, 255);
    for (int k = 0; k < size.area() / 2000; ++k) {
        const cv::Point p(px(rng), py(rng));
        cv::rectangle(world, p, p + cv::Point(len(rng), len(rng)), cv::Scalar(col(rng), col(rng), col(rng)),
                      cv::FILLED);
    }
    cv::GaussianBlur(world, world, cv::Size(3, 3), 0.8);
    return world;
}

Box box_of(const Person& p) {
    const float w = 0.4f * p.height;
    return Box{p.x - w / 2, p.y - p.height, p.x + w / 2, p.y};
}

float area(const Box& b) { return std::max(0.f, b.width()) * std::max(0.f, b.height()); }

Box intersect(const Box& a, const Box& b) {
    return Box{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

}  // namespace

std::vector<Frame> make_scene(const SceneConfig& config) {
    std::mt19937 rng(config.seed);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    std::normal_distribution<float> gauss(0.f, 1.f);
    const int iw = config.image.width;
    const int ih = config.image.height;
    const int world_w = config.pan ? iw * 5 / 2 : iw;
    const cv::Mat world = config.render ? world_texture({world_w, ih}, rng) : cv::Mat();

    // The camera starts in the middle of the world.
    float camera = config.pan ? (world_w - iw) / 2.f : 0.f;
    float pan_speed = 0.f;
    float pan_target = 0.f;
    int pan_phase = 40;  // images left in the current rest or move

    const float horizon = ih * 0.35f;
    auto spawn = [&](Person& p, bool anywhere) {
        p.y = horizon + unit(rng) * (ih - horizon - 5);
        // People lower in the image are closer, hence taller.
        p.height = 70.f + 120.f * (p.y - horizon) / (ih - horizon);
        const float speed = 1.f + 2.5f * unit(rng);
        const bool right = unit(rng) < 0.5f;
        p.vx = right ? speed : -speed;
        p.vy = 0.3f * gauss(rng);
        if (anywhere) {
            p.x = unit(rng) * world_w;
        } else {
            p.x = right ? -p.height * 0.2f : world_w + p.height * 0.2f;
        }
    };

    std::vector<Person> people(config.people);
    for (Person& p : people) {
        spawn(p, true);
        p.colour = cv::Scalar(40 + 200 * unit(rng), 40 + 200 * unit(rng), 40 + 200 * unit(rng));
        p.colour2 = p.colour * 0.5;
    }

    std::vector<Frame> frames;
    frames.reserve(config.frames);
    for (int t = 0; t < config.frames; ++t) {
        // Camera: rest, then a pan that speeds up, cruises and slows down.
        if (config.pan) {
            if (--pan_phase <= 0) {
                if (pan_target == 0.f) {
                    const float room_right = world_w - iw - camera;
                    const float dir = room_right > camera ? 1.f : -1.f;
                    pan_target = dir * config.max_pan_speed * (0.6f + 0.4f * unit(rng));
                    pan_phase = 20 + static_cast<int>(20 * unit(rng));
                } else {
                    pan_target = 0.f;
                    pan_phase = 25 + static_cast<int>(35 * unit(rng));
                }
            }
            pan_speed += std::clamp(pan_target - pan_speed, -4.f, 4.f);
            camera = std::clamp(camera + pan_speed, 0.f, static_cast<float>(world_w - iw));
        }

        // People: walk, drift, leave through the world's edges and return later.
        for (Person& p : people) {
            if (p.away > 0) {
                if (--p.away == 0) spawn(p, false);
                continue;
            }
            p.x += p.vx;
            p.y = std::clamp(p.y + p.vy, horizon, static_cast<float>(ih - 2));
            if (unit(rng) < 0.02f) p.vy = 0.3f * gauss(rng);
            if (!config.leave_and_return) {
                const float margin = 0.25f * p.height;
                if ((p.x < margin && p.vx < 0) || (p.x > world_w - margin && p.vx > 0)) p.vx = -p.vx;
            } else if (p.x < -p.height || p.x > world_w + p.height) {
                p.away = 20 + static_cast<int>(60 * unit(rng));
            }
        }

        Frame f;
        f.camera_x = camera;
        const int cam = static_cast<int>(std::lround(camera));
        const Box view{0, 0, static_cast<float>(iw), static_cast<float>(ih)};

        // Image boxes, far to near (near people hide far ones).
        std::vector<std::pair<int, Box>> in_view;
        for (int i = 0; i < config.people; ++i) {
            if (people[i].away > 0) continue;
            Box b = box_of(people[i]);
            b.x1 -= cam;
            b.x2 -= cam;
            if (area(intersect(b, view)) >= 0.5f * area(b)) in_view.emplace_back(i, b);
        }
        std::sort(in_view.begin(), in_view.end(), [](const auto& a, const auto& b) { return a.second.y2 < b.second.y2; });

        if (config.render) {
            f.image = world(cv::Rect(cam, 0, iw, ih)).clone();
            for (const auto& [i, b] : in_view) {
                const cv::Rect r(cv::Point(cvRound(b.x1), cvRound(b.y1)), cv::Point(cvRound(b.x2), cvRound(b.y2)));
                cv::rectangle(f.image, r, people[i].colour, cv::FILLED);
                cv::rectangle(f.image, cv::Rect(r.x, r.y + r.height / 2, r.width, r.height / 2), people[i].colour2,
                              cv::FILLED);
            }
        }

        cv::Mat dets(0, DETECTION_COLUMNS, CV_32F);
        auto add_det = [&](const Box& b, float conf) {
            const float row[6] = {b.x1, b.y1, b.x2, b.y2, conf, 0.f};
            dets.push_back(cv::Mat(1, 6, CV_32F, const_cast<float*>(row)));
        };
        for (size_t k = 0; k < in_view.size(); ++k) {
            const auto& [i, b] = in_view[k];
            f.truth.push_back({i + 1, b});
            // Visible share: the box minus the nearer boxes covering it (approximate when several overlap).
            float hidden = 0.f;
            for (size_t n = k + 1; n < in_view.size(); ++n) hidden += area(intersect(b, in_view[n].second));
            hidden += area(b) - area(intersect(b, view));
            const float visible = std::clamp(1.f - hidden / area(b), 0.f, 1.f);
            if (visible < 0.35f || unit(rng) < config.miss_rate) continue;
            const float sx = config.box_noise * b.width();
            const float sy = config.box_noise * b.height();
            const Box noisy{b.x1 + sx * gauss(rng), b.y1 + sy * gauss(rng), b.x2 + sx * gauss(rng),
                            b.y2 + sy * gauss(rng)};
            const float conf = std::clamp(0.35f + 0.6f * visible + 0.08f * gauss(rng), 0.05f, 0.99f);
            add_det(noisy, conf);
        }
        std::poisson_distribution<int> fp_count(config.false_positives);
        for (int k = fp_count(rng); k > 0; --k) {
            const float h = 60.f + 120.f * unit(rng);
            const float x = unit(rng) * (iw - 0.4f * h);
            const float y = horizon - h + unit(rng) * (ih - horizon);
            add_det(Box{x, y, x + 0.4f * h, y + h}, 0.15f + 0.6f * unit(rng));
        }
        f.detections = dets;
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace suivi::bench
